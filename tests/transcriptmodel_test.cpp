/*
 * Runs firstDifference over a table of transcript pairs and compares the whole message, so any
 * change to its wording, cutting or escaping shows up here. Rows mostly share a common opening,
 * which puts the difference on a known line, and the parameterized fixture turns each row into a
 * test of its own.
 */
#include "transcriptmodel.h"

#include "tablerow.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// The base is an aggregate too, so each row starts with the description in its own braces.
// Deriving from it also lets gtest find PrintTo through the base's namespace.
struct DifferenceCase : tables::Described {
    std::string actual;
    std::string expected;
    std::string difference;
};

class FirstDifference : public testing::TestWithParam<DifferenceCase> {};

TEST_P(FirstDifference, NamesTheFirstLineThatDiffersAndShowsBothSides)
{
    const DifferenceCase& c = GetParam();

    EXPECT_EQ(firstDifference(c.actual, c.expected), c.difference);
}

const std::string sameStart = "Winner: Molasses\nZibbo loses.\n";

// The two lines of sameStart, again and again.
std::string repeatedStart(std::size_t times)
{
    std::string lines;
    for (std::size_t i = 0; i < times; ++i) {
        lines += sameStart;
    }
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts, FirstDifference,
    testing::Values(
        DifferenceCase{{"the same transcripts"}, sameStart + "Kep wins!\n", sameStart + "Kep wins!\n", ""},
        DifferenceCase{{"a line that differs"},
                       sameStart + "Kep loses.\nTrunx loses.\n",
                       sameStart + "Kep wins!\nTrunx loses.\n",
                       "line 3: expected \"Kep wins!\", got \"Kep loses.\""},
        DifferenceCase{{"an actual transcript that ends early"},
                       sameStart,
                       sameStart + "Kep wins!\n",
                       "line 3: expected \"Kep wins!\", got the end of the transcript"},
        DifferenceCase{{"an actual transcript that goes on"},
                       sameStart + "Kep wins!\n",
                       sameStart,
                       "line 3: expected the end of the transcript, got \"Kep wins!\""},
        DifferenceCase{{"a last line with no newline"},
                       sameStart + "Kep wins!",
                       sameStart + "Kep wins!\n",
                       "line 3: expected \"Kep wins!\", got \"Kep wins!\" with no newline"},
        DifferenceCase{{"a long line that differs early, cut at 80 bytes"},
                       "Winner: " + std::string(200, 'A') + "\n",
                       "Winner: " + std::string(200, 'B') + "\n",
                       "line 1: expected \"Winner: " + std::string(72, 'B') +
                           "\" (208 bytes in all), got \"Winner: " + std::string(72, 'A') + "\" (208 bytes in all)"},
        DifferenceCase{{"a long line that differs late, shown from a little before"},
                       "Winner: " + std::string(200, 'M') + "A\n",
                       "Winner: " + std::string(200, 'M') + "B\n",
                       "line 1, from byte 189: expected \"" + std::string(20, 'M') + "B\" (209 bytes in all), got \"" +
                           std::string(20, 'M') + "A\" (209 bytes in all)"},
        DifferenceCase{{"a line that differs thousands of lines in"},
                       repeatedStart(2500) + "Kep loses.\n",
                       repeatedStart(2500) + "Kep wins!\n",
                       "line 5001: expected \"Kep wins!\", got \"Kep loses.\""},
        DifferenceCase{{"DEL and bytes from 0x80 up, escaped"},
                       "Winner: \x7F\x80\xC3\xA9\xFF\n",
                       "Winner: x\n",
                       R"(line 1: expected "Winner: x", got "Winner: \x7f\x80\xc3\xa9\xff")"},
        DifferenceCase{{"bytes that would steer a terminal, escaped"},
                       "Winner: \x1B[2J\\\"\n",
                       "Winner: x\n",
                       R"(line 1: expected "Winner: x", got "Winner: \x1b[2J\\\"")"}));

}  // namespace
