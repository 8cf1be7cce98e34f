/*
 * Runs a HorseRace over results files and compares what it prints, its state and its failure with
 * what a table expects. One parameterized suite pairs contents with the winners they must yield,
 * in order; the other pairs paths that yield no race with the error each must leave. Both go
 * through runAndListen, which makes one race into a pair: whether it ran, and what it printed. The
 * order of calls matters, since a HorseRace takes the next word of its file with each race.
 */
#include "horserace.h"

#include "outputcapture.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// With neither copy nor move, a race is built in place by each test and passed by reference, so no
// two objects can share a place in the results.
static_assert(!std::is_copy_constructible_v<HorseRace> && !std::is_move_constructible_v<HorseRace>);

// Runs the next race; what it announced, if it ran.
std::pair<bool, std::string> runAndListen(HorseRace& race)
{
    bool ran = false;
    // The lambda sets ran while outputOf collects the output, so both halves of the pair tell of
    // the same race.
    std::string announced = outputOf([&] { ran = race.runRace(); });
    return {ran, std::move(announced)};
}

// With no winners listed, the loop in the test runs no race, and the very first call must already
// report that there is none.
struct ResultsCase : tables::Described {
    std::string contents;
    std::vector<std::string> winners;
};

class HorseRaceResults : public testing::TestWithParam<ResultsCase> {};

TEST_P(HorseRaceResults, RunsOneRacePerWordAndAnnouncesEachWinner)
{
    const ResultsCase& c = GetParam();
    const TempDir dir;
    const auto file = dir.write("results.txt", c.contents);
    HorseRace race{file.string()};

    // For "A B\n\nC\n" this runs three races, won by A, B and C; the two calls after the loop must
    // then find nothing left.
    for (const std::string& winner : c.winners) {
        const auto [ran, announced] = runAndListen(race);
        // Stops the test at the first race that is missing, where the winners after it would only
        // fail in the same way.
        ASSERT_TRUE(ran) << "expected a race won by " << winner;
        EXPECT_EQ(announced, "Winner: " + winner + "\n");
        EXPECT_EQ(race.getState(), winner);
    }
    EXPECT_EQ(runAndListen(race), std::pair(false, std::string{}));
    EXPECT_EQ(runAndListen(race), std::pair(false, std::string{})) << "the results stay over once they have run out";
    // Running out of words is an ordinary end, not an error, so the failure must still be unset.
    EXPECT_FALSE(race.failure()) << race.failure().message();
    EXPECT_EQ(readBytes(file), c.contents) << "the results file must be left as it was";
}

INSTANTIATE_TEST_SUITE_P(
    Files, HorseRaceResults,
    testing::Values(ResultsCase{{"one word and a newline"}, "Molasses\n", {"Molasses"}},
                    ResultsCase{{"lines carry no meaning and blank lines are skipped"}, "A B\n\nC\n", {"A", "B", "C"}},
                    ResultsCase{{"each classic whitespace byte separates words"},
                                "a b\tc\nd\ve\ff\rg",
                                {"a", "b", "c", "d", "e", "f", "g"}},
                    ResultsCase{{"runs of mixed whitespace count as one gap"},
                                " \t\n\v\f\r Molasses \r\n\t\t Thunder \n",
                                {"Molasses", "Thunder"}},
                    ResultsCase{{"carriage returns before newlines are not part of a word"},
                                "Molasses\r\nThunder\r\n",
                                {"Molasses", "Thunder"}},
                    ResultsCase{{"the last word needs no final newline"}, "Molasses Thunder", {"Molasses", "Thunder"}},
                    // The bytes on either side of the whitespace ones, and bytes some locales call blank.
                    ResultsCase{{"words keep their case and every other byte"},
                                "molasses MOLASSES a\xA0z k\x1C\x85z \xC3\x84x \x08\x0E\x1F!",
                                {"molasses", "MOLASSES", "a\xA0z", "k\x1C\x85z", "\xC3\x84x", "\x08\x0E\x1F!"}},
                    // Longer than the blocks the file is read in, so the word spans several of them.
                    ResultsCase{{"a word may be very long"},
                                "a " + std::string(200'000, 'M') + " b\n",
                                {"a", std::string(200'000, 'M'), "b"}},
                    ResultsCase{{"an empty file holds no races"}, "", {}},
                    ResultsCase{{"a file of whitespace holds no races"}, " \n\t\r\n\v\f ", {}}));

// getState hands out a copy, which later races cannot change under its holder.
static_assert(std::is_same_v<decltype(std::declval<const HorseRace&>().getState()), std::string>);

TEST(HorseRace, StateIsEmptyBeforeTheFirstRaceAndTheLatestWinnerAfterEach)
{
    const TempDir dir;
    HorseRace race{dir.write("results.txt", "Molasses Thunder").string()};
    // The file already holds a word, but the state may not show it before a race has been run.
    EXPECT_EQ(race.getState(), "");

    ASSERT_TRUE(runAndListen(race).first);
    EXPECT_EQ(race.getState(), "Molasses");
    ASSERT_TRUE(runAndListen(race).first);
    EXPECT_EQ(race.getState(), "Thunder");
}

struct FailureCase : tables::Described {
    std::string path;  // relative to a fresh directory holding one subdirectory, "stable"
    std::errc reason;
    // Tells a failure to open from a failure to read: a directory and /proc/self/mem open well and
    // fail only once they are read, so isOpen must stay true for them.
    bool opens;
};

class HorseRaceFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(HorseRaceFailures, RunsNoRaceAndRemembersWhy)
{
    const FailureCase& c = GetParam();
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / "stable");
    // The empty path has to be passed on as it is. Joined to the directory, it would name the
    // directory itself, and the case would meet is_a_directory instead of
    // no_such_file_or_directory.
    const std::string path = c.path.empty() || c.path.starts_with('/') ? c.path : (dir.path() / c.path).string();
    HorseRace race{path};

    EXPECT_EQ(runAndListen(race), std::pair(false, std::string{}));
    // Asked again, because a failed race must neither succeed on a second try nor lose the reason
    // checked next.
    EXPECT_EQ(runAndListen(race), std::pair(false, std::string{}));
    // Two error codes are equal only if both value and category match, so the failure must be in
    // the generic category, which make_error_code gives for an errc.
    EXPECT_EQ(race.failure(), std::make_error_code(c.reason)) << race.failure().message();
    EXPECT_EQ(race.isOpen(), c.opens);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HorseRaceFailures,
    testing::Values(FailureCase{{"a missing file"}, "missing.txt", std::errc::no_such_file_or_directory, false},
                    FailureCase{{"the empty path"}, "", std::errc::no_such_file_or_directory, false},
                    FailureCase{{"a path through a missing directory"},
                                "nowhere/race.txt",
                                std::errc::no_such_file_or_directory,
                                false},
                    FailureCase{{"a directory"}, "stable", std::errc::is_a_directory, true},
                    // Reading a process's own memory at address 0 fails with an I/O error.
                    FailureCase{{"a file that fails while it is read"}, "/proc/self/mem", std::errc::io_error, true}));

}  // namespace
