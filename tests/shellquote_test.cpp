#include "shellquote.h"

#include "childprocess.h"
#include "printable.h"
#include "tablerow.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

struct QuoteCase : tables::Described {
    std::string bytes;
    std::string word;
};

std::string everyByteButNul()
{
    std::string bytes;
    for (int value = 1; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

class ShellQuoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuoted, WritesTheExpectedWord)
{
    EXPECT_EQ(shellQuoted(GetParam().bytes), GetParam().word);
}

// What the word must mean to the shell the user pastes it into.
TEST_P(ShellQuoted, GivesBackTheSameBytesInBash)
{
    const Outcome outcome = runProgram("/bin/bash", {.args = {"-c", "printf %s " + shellQuoted(GetParam().bytes)}});

    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, GetParam().bytes);
}

// No case holds NUL, which no file name or argument can hold.
INSTANTIATE_TEST_SUITE_P(
    Names, ShellQuoted,
    testing::Values(
        QuoteCase{{"a plain name"}, "race.txt", "'race.txt'"}, QuoteCase{{"the empty name"}, "", "''"},
        QuoteCase{{"shell syntax, which quoting disarms"}, "a b$HOME`id`\\!*;", "'a b$HOME`id`\\!*;'"},
        QuoteCase{{"well-formed UTF-8"},
                  "r\xC3\xA9sultats \xE2\x82\xAC \xF0\x9F\x90\x8E.txt",
                  "'r\xC3\xA9sultats \xE2\x82\xAC \xF0\x9F\x90\x8E.txt'"},
        QuoteCase{{"a single quote"}, "it's", "'it'\\''s'"}, QuoteCase{{"quotes at both ends"}, "''x'", "\\'\\''x'\\'"},
        QuoteCase{{"terminal escape sequences"}, "x\x1B[2J\x1B[31mred", "'x'$'\\033''[2J'$'\\033''[31mred'"},
        QuoteCase{{"a newline that would forge a second line"}, "a\nrace: b", "'a'$'\\012''race: b'"},
        QuoteCase{{"tab, DEL and a run of controls"}, "\t\x7F\x01\x1F", "$'\\011\\177\\001\\037'"},
        QuoteCase{{"C1 controls, NEL and CSI"},
                  "a\xC2\x85\xC2\x9B"
                  "b",
                  "'a'$'\\302\\205\\302\\233''b'"},
        QuoteCase{{"the first character after the C1 controls"}, "\xC2\xA0", "'\xC2\xA0'"},
        QuoteCase{{"a right-to-left override, which would show the rest of the line reversed"},
                  "x\xE2\x80\xAEtxt.exe",
                  "'x'$'\\342\\200\\256''txt.exe'"},
        QuoteCase{{"a zero-width space and a word joiner, which hide"},
                  "a\xE2\x80\x8B\xE2\x81\xA0z",
                  "'a'$'\\342\\200\\213\\342\\201\\240''z'"},
        QuoteCase{{"a line separator"}, "a\xE2\x80\xA8z", "'a'$'\\342\\200\\250''z'"},
        QuoteCase{{"a format character of four bytes, a language tag"}, "\xF3\xA0\x80\x81", "$'\\363\\240\\200\\201'"},
        QuoteCase{{"accents, CJK and an emoji with its variation selector"},
                  "\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x90\x8E\xEF\xB8\x8F",
                  "'\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x90\x8E\xEF\xB8\x8F'"},
        QuoteCase{{"a three-byte sequence cut short by a newline"}, "a\xE2\x82\nb", "'a'$'\\342\\202\\012''b'"},
        QuoteCase{
            {"a four-byte sequence whose last byte is not a continuation"}, "\xF0\x9F\x90'", "$'\\360\\237\\220'\\'"},
        QuoteCase{{"overlong three- and four-byte forms"},
                  "\xE0\x80\xAF\xF0\x80\x80\xAF",
                  "$'\\340\\200\\257\\360\\200\\200\\257'"},
        QuoteCase{{"lead bytes that no sequence starts with"}, "\xF5\x80\x80\x80", "$'\\365\\200\\200\\200'"},
        QuoteCase{{"bytes outside UTF-8"},
                  "\xFF\xFE"
                  "a\x80",
                  "$'\\377\\376''a'$'\\200'"},
        QuoteCase{{"a sequence cut short"}, "a\xE2\x82", "'a'$'\\342\\202'"},
        QuoteCase{{"a byte never found in UTF-8, and a lead byte before a plain one"}, "\xFF\xC3(", "$'\\377\\303''('"},
        QuoteCase{{"an overlong slash"}, "\xC0\xAF", "$'\\300\\257'"},
        QuoteCase{{"a surrogate"}, "\xED\xA0\x80", "$'\\355\\240\\200'"},
        QuoteCase{{"past U+10FFFF"}, "\xF4\x90\x80\x80", "$'\\364\\220\\200\\200'"},
        QuoteCase{{"the last code point"}, "\xF4\x8F\xBF\xBF", "'\xF4\x8F\xBF\xBF'"},
        QuoteCase{{"every byte but NUL"},
                  everyByteButNul(),
                  "$'\\001\\002\\003\\004\\005\\006\\007\\010\\011\\012\\013\\014\\015\\016\\017\\020\\021\\022\\023"
                  "\\024\\025\\026\\027\\030\\031\\032\\033\\034\\035\\036\\037'' !\"#$%&'\\''()*+,-./0123456789:;<=>?"
                  "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~'"
                  "$'\\177\\200\\201\\202\\203\\204\\205\\206\\207\\210\\211\\212\\213\\214\\215\\216\\217\\220\\221"
                  "\\222\\223\\224\\225\\226\\227\\230\\231\\232\\233\\234\\235\\236\\237\\240\\241\\242\\243\\244"
                  "\\245\\246\\247\\250\\251\\252\\253\\254\\255\\256\\257\\260\\261\\262\\263\\264\\265\\266\\267"
                  "\\270\\271\\272\\273\\274\\275\\276\\277\\300\\301\\302\\303\\304\\305\\306\\307\\310\\311\\312"
                  "\\313\\314\\315\\316\\317\\320\\321\\322\\323\\324\\325\\326\\327\\330\\331\\332\\333\\334\\335"
                  "\\336\\337\\340\\341\\342\\343\\344\\345\\346\\347\\350\\351\\352\\353\\354\\355\\356\\357\\360"
                  "\\361\\362\\363\\364\\365\\366\\367\\370\\371\\372\\373\\374\\375\\376\\377'"}));

// ICU's UTF-8 macros convert between its integer types without casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"

// The code point at text[i], or a negative value where the bytes there are not well-formed
// UTF-8; i moves past what was read.
UChar32 nextCodePoint(std::string_view text, std::int32_t& i)
{
    UChar32 c = 0;
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), c);
    return c;
}

std::string utf8Of(UChar32 c)
{
    std::string bytes(U8_MAX_LENGTH, '\0');
    std::int32_t length = 0;
    U8_APPEND_UNSAFE(bytes.data(), length, c);
    bytes.resize(static_cast<std::size_t>(length));
    return bytes;
}

#pragma GCC diagnostic pop

bool isShown(UChar32 c)
{
    const auto category = static_cast<UCharCategory>(u_charType(c));
    return category != U_CONTROL_CHAR && category != U_FORMAT_CHAR && category != U_LINE_SEPARATOR &&
           category != U_PARAGRAPH_SEPARATOR;
}

// True if text holds only printable ASCII and well-formed UTF-8 of characters that are shown:
// no C0 or C1 control, format character or line or paragraph separator. ICU decides, which
// shares nothing with the code under test.
bool isSafeToShow(std::string_view text)
{
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(text.size());) {
        const UChar32 c = nextCodePoint(text, i);
        if (c < 0 || !isShown(c)) {
            return false;
        }
    }
    return true;
}

std::string bytesOf(std::initializer_list<int> values)
{
    std::string bytes;
    for (const int value : values) {
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// What a failing case prints: the input and the unsafe word, escaped, so that neither reaches
// the terminal of whoever runs the tests as it is.
std::string escapedCase(std::string_view bytes)
{
    std::string text = "\"";
    text.append(printable(bytes)).append("\" is quoted as \"").append(printable(shellQuoted(bytes))).append("\"");
    return text;
}

TEST(ShellQuotedWords, NeverHoldAControlOrInvalidByteForAnyPairOrTripleOfBytes)
{
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string pair = bytesOf({first, second});
            ASSERT_TRUE(isSafeToShow(shellQuoted(pair))) << escapedCase(pair);
            // A third byte matters only after a lead byte of a longer sequence.
            if (first < 0xE0) {
                continue;
            }
            for (int third = 0; third < 256; ++third) {
                const std::string triple = bytesOf({first, second, third});
                ASSERT_TRUE(isSafeToShow(shellQuoted(triple))) << escapedCase(triple);
            }
        }
    }
}

TEST(ShellQuotedWords, NeverHoldAControlOrInvalidByteForFourBytesAfterAnyLongLeadByte)
{
    std::mt19937 random{20261222};
    std::uniform_int_distribution<int> anyByte{0, 255};
    std::uniform_int_distribution<int> longLead{0xF0, 0xFF};
    // Bytes that end, continue or break a sequence, and a few of every other kind.
    std::uniform_int_distribution<int> pick{0, 3};
    const auto nextByte = [&] { return pick(random) == 0 ? anyByte(random) : 0x80 + anyByte(random) % 0x40; };
    for (int sample = 0; sample < 2'000'000; ++sample) {
        const std::string bytes = bytesOf({longLead(random), nextByte(), nextByte(), nextByte()});
        ASSERT_TRUE(isSafeToShow(shellQuoted(bytes))) << escapedCase(bytes);
    }
}

// The version of Unicode whose categories the ICU in use knows, such as "15.0".
std::string icuUnicodeVersion()
{
    UVersionInfo version{};
    u_getUnicodeVersion(version);
    std::array<char, U_MAX_VERSION_STRING_LENGTH> text{};
    u_versionToString(version, text.data());
    return text.data();
}

// Every code point as UTF-8: quoted as it is if it is shown, escaped byte for byte if it is a
// control, a format character or a separator, as ICU's categories say.
TEST(ShellQuotedWords, EscapeExactlyTheCodePointsThatAreNotShown)
{
    constexpr UChar32 firstSurrogate = 0xD800;
    constexpr UChar32 lastSurrogate = 0xDFFF;
    for (UChar32 c = 0x20; c <= 0x10FFFF; ++c) {
        if ((c >= firstSurrogate && c <= lastSurrogate) || c == '\'') {
            continue;
        }
        const std::string bytes = utf8Of(c);

        const std::string word = shellQuoted(bytes);

        ASSERT_EQ(word.starts_with("$'"), !isShown(c))
            << "U+" << std::hex << c << " is shown as " << printable(word) << ", but ICU's Unicode "
            << icuUnicodeVersion() << " says it is " << (isShown(c) ? "shown" : "not shown")
            << ": bring escapedCodePoints in src/shellquote.cpp up to that version";
        if (isShown(c)) {
            ASSERT_EQ(word, "'" + bytes + "'");
        }
    }
}

}  // namespace
