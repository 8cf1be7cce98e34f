#include "shellquote.h"

#include "childprocess.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <cuchar>
#include <cwchar>
#include <ostream>
#include <string>
#include <string_view>

namespace {

struct QuoteCase {
    const char* description;
    std::string bytes;
    std::string word;
};

void PrintTo(const QuoteCase& c, std::ostream* os)
{
    *os << c.description;
}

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
        QuoteCase{"a plain name", "race.txt", "'race.txt'"}, QuoteCase{"the empty name", "", "''"},
        QuoteCase{"shell syntax, which quoting disarms", "a b$HOME`id`\\!*;", "'a b$HOME`id`\\!*;'"},
        QuoteCase{"well-formed UTF-8", "r\xC3\xA9sultats \xE2\x82\xAC \xF0\x9F\x90\x8E.txt",
                  "'r\xC3\xA9sultats \xE2\x82\xAC \xF0\x9F\x90\x8E.txt'"},
        QuoteCase{"a single quote", "it's", "'it'\\''s'"}, QuoteCase{"quotes at both ends", "''x'", "\\'\\''x'\\'"},
        QuoteCase{"terminal escape sequences", "x\x1B[2J\x1B[31mred", "'x'$'\\033''[2J'$'\\033''[31mred'"},
        QuoteCase{"a newline that would forge a second line", "a\nrace: b", "'a'$'\\012''race: b'"},
        QuoteCase{"tab, DEL and a run of controls", "\t\x7F\x01\x1F", "$'\\011\\177\\001\\037'"},
        QuoteCase{"C1 controls, NEL and CSI",
                  "a\xC2\x85\xC2\x9B"
                  "b",
                  "'a'$'\\302\\205\\302\\233''b'"},
        QuoteCase{"the first character after the C1 controls", "\xC2\xA0", "'\xC2\xA0'"},
        QuoteCase{"bytes outside UTF-8",
                  "\xFF\xFE"
                  "a\x80",
                  "$'\\377\\376''a'$'\\200'"},
        QuoteCase{"a sequence cut short", "a\xE2\x82", "'a'$'\\342\\202'"},
        QuoteCase{"an overlong slash", "\xC0\xAF", "$'\\300\\257'"},
        QuoteCase{"a surrogate", "\xED\xA0\x80", "$'\\355\\240\\200'"},
        QuoteCase{"past U+10FFFF", "\xF4\x90\x80\x80", "$'\\364\\220\\200\\200'"},
        QuoteCase{"the last code point", "\xF4\x8F\xBF\xBF", "'\xF4\x8F\xBF\xBF'"},
        QuoteCase{"every byte but NUL", everyByteButNul(),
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

// True if text holds only printable ASCII and well-formed UTF-8 of U+00A0 and above; checked
// here with the decoder of the standard library rather than the one under test.
bool isSafeToShow(std::string_view text)
{
    std::mbstate_t state{};
    for (std::size_t i = 0; i < text.size();) {
        char32_t decoded = 0;
        const std::size_t length = std::mbrtoc32(&decoded, text.data() + i, text.size() - i, &state);
        if (length == 0 || length > text.size() - i || decoded < 0x20 || (decoded >= 0x7F && decoded < 0xA0)) {
            return false;
        }
        i += length;
    }
    return true;
}

TEST(ShellQuotedWords, NeverHoldAControlOrInvalidByteForAnyPairOfBytes)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_TRUE(isSafeToShow(shellQuoted(bytes))) << shellQuoted(bytes);
        }
    }
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
