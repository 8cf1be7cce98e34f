// The race program run as a process, as a script would run it.

#include "childprocess.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path program{RACE_PROGRAM};
const std::filesystem::path sourceDir{RACE_SOURCE_DIR};

const std::string sevenWords = "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\nMolasses\nMolasses\nThunder\n";

// The whole transcript for the seven words above, race by race: the late bettor Wolpa gives
// verdicts in the third to fifth races only.
const std::vector<std::string> sevenRaces{
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\n",
    "Winner: TurtlePower\nZibbo loses.\nKep loses.\nTrunx wins!\n",
    "Winner: RunsLikeACow\nZibbo wins!\nKep loses.\nTrunx loses.\nWolpa loses.\n",
    "Winner: GreasedLightning\nZibbo loses.\nKep loses.\nTrunx loses.\nWolpa wins!\n",
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\nWolpa loses.\n",
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\n",
    "Winner: Thunder\nZibbo loses.\nKep loses.\nTrunx loses.\n",
};

std::string firstRaces(std::size_t count)
{
    std::string transcript;
    for (std::size_t i = 0; i < count; ++i) {
        transcript += sevenRaces.at(i);
    }
    return transcript;
}

std::string firstWords(std::size_t count)
{
    std::string words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t end = sevenWords.find('\n', start) + 1;
        words += sevenWords.substr(start, end - start);
        start = end;
    }
    return words;
}

void expectOutcome(const Outcome& outcome, const std::string& out, const std::string& err, int exitStatus)
{
    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.signal, 0) << "the program was ended by a signal";
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exitStatus, exitStatus);
}

TEST(RaceProgram, PlaysTheBundledResultsFileByDefault)
{
    const Outcome outcome = runProgram(program, {.args = {}, .workingDir = sourceDir});

    expectOutcome(outcome, firstRaces(7), "", 0);
}

class RaceProgramWords : public testing::TestWithParam<std::size_t> {};

TEST_P(RaceProgramWords, GivesTheVerdictsOfTheBettorsAttachedAtEachRace)
{
    const std::size_t words = GetParam();
    const TempDir dir;
    dir.write("results.txt", firstWords(words));

    const Outcome outcome = runProgram(program, {.args = {"results.txt"}, .workingDir = dir.path()});

    expectOutcome(outcome, firstRaces(words), "", 0);
}

INSTANTIATE_TEST_SUITE_P(OneToSevenWords, RaceProgramWords, testing::Range<std::size_t>(1, 8));

struct RunCase {
    const char* description;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitStatus;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.description;
}

// Each case runs in a fresh directory holding seven.txt (the seven-word example), one.txt
// (the single word Thunder), empty.txt, blank.txt (whitespace only) and the directory stable.
class RaceProgramRuns : public testing::TestWithParam<RunCase> {};

TEST_P(RaceProgramRuns, WritesTheExpectedTranscriptErrorsAndStatus)
{
    const RunCase& c = GetParam();
    const TempDir dir;
    dir.write("seven.txt", sevenWords);
    dir.write("one.txt", "Thunder");
    dir.write("empty.txt", "");
    dir.write("blank.txt", " \r\n\t\n");
    std::filesystem::create_directory(dir.path() / "stable");

    const Outcome outcome = runProgram(program, {.args = c.args, .workingDir = dir.path()});

    expectOutcome(outcome, c.out, c.err, c.exitStatus);
}

const std::string oneRace = "Winner: Thunder\nZibbo loses.\nKep loses.\nTrunx loses.\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RaceProgramRuns,
    testing::Values(
        RunCase{"the seven-word example", {"seven.txt"}, firstRaces(7), "", 0},
        RunCase{"only the first argument names the results file", {"one.txt", "seven.txt"}, oneRace, "", 0},
        RunCase{"an empty file is a run of no races", {"empty.txt"}, "", "", 0},
        RunCase{"a file of whitespace is a run of no races", {"blank.txt"}, "", "", 0},
        RunCase{"no race.txt in the working directory",
                {},
                "",
                "race: cannot open results file 'race.txt': No such file or directory\n",
                1},
        RunCase{"a missing file",
                {"missing.txt"},
                "",
                "race: cannot open results file 'missing.txt': No such file or directory\n",
                1},
        RunCase{"the empty path", {""}, "", "race: cannot open results file '': No such file or directory\n", 1},
        RunCase{"a directory", {"stable"}, "", "race: cannot read results file 'stable': Is a directory\n", 1}));

// Permissions mean nothing to root, so these run as an ordinary user: the program and the
// results file are put where that user can reach them.
class RaceProgramPermissions : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
        std::filesystem::copy_file(program, reachableProgram);
        results = dir.write("results.txt", sevenWords);
    }

    Outcome runAsOrdinaryUser()
    {
        return runProgram(reachableProgram, {.args = {"results.txt"}, .workingDir = dir.path(), .unprivileged = true});
    }

    TempDir dir;
    std::filesystem::path reachableProgram = dir.path() / "race";
    std::filesystem::path results;
};

TEST_F(RaceProgramPermissions, ReadsAFileTheUserMayReadButNotWrite)
{
    std::filesystem::permissions(results, std::filesystem::perms{0444});

    expectOutcome(runAsOrdinaryUser(), firstRaces(7), "", 0);
}

TEST_F(RaceProgramPermissions, ReportsAFileTheUserMayNotRead)
{
    std::filesystem::permissions(results, std::filesystem::perms::none);

    expectOutcome(runAsOrdinaryUser(), "", "race: cannot open results file 'results.txt': Permission denied\n", 1);
}

TEST(RaceProgramStreams, ReadsResultsFromAPipeThroughDevStdin)
{
    ChildProcess race{program, {.args = {"/dev/stdin"}}};

    race.writeInput(sevenWords);

    expectOutcome(race.finish(), firstRaces(7), "", 0);
}

TEST(RaceProgramStreams, WritesEachRaceWhileTheResultsAreStillArriving)
{
    ChildProcess race{program, {.args = {"/dev/stdin"}}};

    for (std::size_t i = 0; i < 3; ++i) {
        race.writeInput(firstWords(i + 1).substr(firstWords(i).size()));
        EXPECT_TRUE(race.awaitOutputEnding(sevenRaces[i])) << "no verdicts for race " << i << " before the next result";
    }

    expectOutcome(race.finish(), firstRaces(3), "", 0);
}

TEST(RaceProgramStreams, ReportsATranscriptThatCannotBeWritten)
{
    const TempDir dir;
    dir.write("seven.txt", sevenWords);

    const Outcome outcome =
        runProgram(program, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::full});

    expectOutcome(outcome, "", "race: cannot write transcript: No space left on device\n", 1);
}

TEST(RaceProgramStreams, LeavesTheResultsFileAloneWhenStandardOutputIsClosed)
{
    const TempDir dir;
    const auto results = dir.write("seven.txt", sevenWords);

    const Outcome outcome =
        runProgram(program, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::closed});

    expectOutcome(outcome, "", "race: cannot write transcript: Bad file descriptor\n", 1);
    EXPECT_EQ(readBytes(results), sevenWords);
}

TEST(RaceProgramStreams, EndsOnSigpipeWhenTheReaderHasGone)
{
    const TempDir dir;
    dir.write("seven.txt", sevenWords);

    const Outcome outcome =
        runProgram(program, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::brokenPipe});

    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
