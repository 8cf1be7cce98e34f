#include "shellquote.h"

#include <array>
#include <cstddef>
#include <utility>

namespace {

constexpr unsigned char firstNonAscii = 0x80;
constexpr unsigned char firstPrintable = 0x20;
constexpr unsigned char deleteCharacter = 0x7F;

// The lead bytes of well-formed UTF-8 sequences of two or more bytes, with the length of their
// sequence and the range of its second byte; every later byte is a continuation byte. Leaving
// out what is not listed excludes overlong forms, surrogates and code points past U+10FFFF.
struct LeadByteRange {
    unsigned char first;
    unsigned char last;
    std::size_t length;
    unsigned char secondFirst;
    unsigned char secondLast;
};

constexpr unsigned char continuationFirst = 0x80;
constexpr unsigned char continuationLast = 0xBF;

constexpr std::array<LeadByteRange, 8> leadBytes{{
    {0xC2, 0xDF, 2, continuationFirst, continuationLast},
    {0xE0, 0xE0, 3, 0xA0, continuationLast},
    {0xE1, 0xEC, 3, continuationFirst, continuationLast},
    {0xED, 0xED, 3, continuationFirst, 0x9F},
    {0xEE, 0xEF, 3, continuationFirst, continuationLast},
    {0xF0, 0xF0, 4, 0x90, continuationLast},
    {0xF1, 0xF3, 4, continuationFirst, continuationLast},
    {0xF4, 0xF4, 4, continuationFirst, 0x8F},
}};

// The code points past ASCII that are written as escapes, though well-formed: the C1 controls
// (U+0080 to U+009F), which terminals obey, and every format character, line separator and
// paragraph separator (general categories Cf, Zl and Zp), which reorder, hide or break the text
// around them. Taken from Unicode 15.0, whose categories the tests check it against through
// ICU. In order, so that a search can stop early.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr std::array<CodePointRange, 22> escapedCodePoints{{
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool isEscapedCodePoint(char32_t codePoint)
{
    for (const CodePointRange& range : escapedCodePoints) {
        if (codePoint < range.first) {
            return false;
        }
        if (codePoint <= range.last) {
            return true;
        }
    }
    return false;
}

unsigned char byteAt(std::string_view bytes, std::size_t index)
{
    return static_cast<unsigned char>(bytes[index]);
}

// The length of the well-formed UTF-8 sequence at the start of bytes, or 0 if there is none.
std::size_t utf8SequenceLength(std::string_view bytes)
{
    const unsigned char lead = byteAt(bytes, 0);
    if (lead < firstNonAscii) {
        return 1;
    }
    for (const LeadByteRange& range : leadBytes) {
        if (lead < range.first || lead > range.last) {
            continue;
        }
        if (bytes.size() < range.length || byteAt(bytes, 1) < range.secondFirst ||
            byteAt(bytes, 1) > range.secondLast) {
            return 0;
        }
        for (std::size_t i = 2; i < range.length; ++i) {
            if (byteAt(bytes, i) < continuationFirst || byteAt(bytes, i) > continuationLast) {
                return 0;
            }
        }
        return range.length;
    }
    return 0;
}

// The code point of the well-formed sequence of the given length at the start of bytes.
char32_t codePointOf(std::string_view bytes, std::size_t length)
{
    constexpr unsigned payloadBits = 6;
    constexpr unsigned char payloadMask = 0x3F;
    constexpr unsigned char asciiMask = 0x7F;
    auto codePoint = static_cast<char32_t>(byteAt(bytes, 0) & (asciiMask >> length));
    for (std::size_t i = 1; i < length; ++i) {
        codePoint = (codePoint << payloadBits) | (byteAt(bytes, i) & payloadMask);
    }
    return codePoint;
}

// How a run of the input is written: between single quotes, as octal escapes in $'...', or as
// backslashed single quotes.
enum class Form { quoted, escaped, quoteMark };

// The form of the character at the start of bytes, and how many bytes it takes.
std::pair<Form, std::size_t> nextCharacter(std::string_view bytes)
{
    const unsigned char lead = byteAt(bytes, 0);
    if (lead == '\'') {
        return {Form::quoteMark, 1};
    }
    if (lead < firstPrintable || lead == deleteCharacter) {
        return {Form::escaped, 1};
    }
    const std::size_t length = utf8SequenceLength(bytes);
    if (length == 0) {
        return {Form::escaped, 1};
    }
    if (length > 1 && isEscapedCodePoint(codePointOf(bytes, length))) {
        return {Form::escaped, length};
    }
    return {Form::quoted, length};
}

// A backslash and three octal digits.
void appendOctalEscape(std::string& word, unsigned char byte)
{
    constexpr unsigned digitBits = 3;
    constexpr unsigned digitMask = 07;
    word += '\\';
    word += static_cast<char>('0' + (byte >> (2 * digitBits)));
    word += static_cast<char>('0' + ((byte >> digitBits) & digitMask));
    word += static_cast<char>('0' + (byte & digitMask));
}

void appendRun(std::string& word, Form form, std::string_view run)
{
    switch (form) {
    case Form::quoted:
        word.append(1, '\'').append(run).append(1, '\'');
        break;
    case Form::escaped:
        word += "$'";
        for (const char byte : run) {
            appendOctalEscape(word, static_cast<unsigned char>(byte));
        }
        word += '\'';
        break;
    case Form::quoteMark:
        for (std::size_t i = 0; i < run.size(); ++i) {
            word += "\\'";
        }
        break;
    }
}

}  // namespace

std::string shellQuoted(std::string_view bytes)
{
    if (bytes.empty()) {
        return "''";
    }
    std::string word;
    while (!bytes.empty()) {
        const auto [form, firstLength] = nextCharacter(bytes);
        std::size_t runLength = firstLength;
        while (runLength < bytes.size()) {
            const auto [nextForm, length] = nextCharacter(bytes.substr(runLength));
            if (nextForm != form) {
                break;
            }
            runLength += length;
        }
        appendRun(word, form, bytes.substr(0, runLength));
        bytes.remove_prefix(runLength);
    }
    return word;
}
