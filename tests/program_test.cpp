// The race program run as a process, as a script would run it.

#include "childprocess.h"
#include "raceprogram.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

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
    const Outcome outcome = runProgram(raceProgram, {.args = {}, .workingDir = sourceDir});

    expectOutcome(outcome, firstRaces(7), "", 0);
    EXPECT_EQ(readBytes(sourceDir / "race.txt"), sevenWords) << "the tests' seven words are not the bundled ones";
}

class RaceProgramWords : public testing::TestWithParam<std::size_t> {};

TEST_P(RaceProgramWords, GivesTheVerdictsOfTheBettorsAttachedAtEachRace)
{
    const std::size_t words = GetParam();
    const TempDir dir;
    dir.write("results.txt", firstWords(words));

    const Outcome outcome = runProgram(raceProgram, {.args = {"results.txt"}, .workingDir = dir.path()});

    expectOutcome(outcome, firstRaces(words), "", 0);
}

INSTANTIATE_TEST_SUITE_P(OneToSevenWords, RaceProgramWords, testing::Range<std::size_t>(1, 8));

struct RunCase : tables::Described {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitStatus;
};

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

    const Outcome outcome = runProgram(raceProgram, {.args = c.args, .workingDir = dir.path()});

    expectOutcome(outcome, c.out, c.err, c.exitStatus);
}

const std::string oneRace = "Winner: Thunder\nZibbo loses.\nKep loses.\nTrunx loses.\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RaceProgramRuns,
    testing::Values(
        RunCase{{"the seven-word example"}, {"seven.txt"}, firstRaces(7), "", 0},
        RunCase{{"only the first argument names the results file"}, {"one.txt", "seven.txt"}, oneRace, "", 0},
        RunCase{{"an empty file is a run of no races"}, {"empty.txt"}, "", "", 0},
        RunCase{{"a file of whitespace is a run of no races"}, {"blank.txt"}, "", "", 0},
        RunCase{{"no race.txt in the working directory"},
                {},
                "",
                "race: cannot open results file 'race.txt': No such file or directory\n",
                1},
        RunCase{{"a missing file"},
                {"missing.txt"},
                "",
                "race: cannot open results file 'missing.txt': No such file or directory\n",
                1},
        RunCase{{"the empty path"}, {""}, "", "race: cannot open results file '': No such file or directory\n", 1},
        RunCase{{"a directory"}, {"stable"}, "", "race: cannot read results file 'stable': Is a directory\n", 1}));

struct RedirectionCase : tables::Described {
    // Run by bash in a directory holding seven.txt and old.txt, with $0 the program; exec lets the
    // harness end the program itself if it never stops.
    std::string command;
    std::string err;
    int exitStatus;
    std::string seven;  // what seven.txt holds afterwards
    std::string old;    // and old.txt
};

class RaceProgramRedirections : public testing::TestWithParam<RedirectionCase> {};

TEST_P(RaceProgramRedirections, RefuseOnlyAnOutputThatWouldFeedTheResults)
{
    const RedirectionCase& c = GetParam();
    const TempDir dir;
    const auto seven = dir.write("seven.txt", sevenWords);
    const auto old = dir.write("old.txt", "old\n");

    // A program that fed on its own transcript would otherwise fill the disk until it was ended.
    const Outcome outcome = runProgram(
        "/bin/bash",
        {.args = {"-c", c.command, raceProgram.string()}, .workingDir = dir.path(), .fileSizeLimit = 1U << 20U});

    expectOutcome(outcome, "", c.err, c.exitStatus);
    EXPECT_EQ(readBytes(seven), c.seven);
    EXPECT_EQ(readBytes(old), c.old);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, RaceProgramRedirections,
    testing::Values(
        RedirectionCase{{"appending to the results file"},
                        R"(exec "$0" seven.txt >> seven.txt)",
                        "race: results file 'seven.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"the results file opened for reading and writing"},
                        R"(exec "$0" seven.txt 1<> seven.txt)",
                        "race: results file 'seven.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"the results file as standard input, appended to"},
                        R"(exec "$0" /dev/stdin < seven.txt >> seven.txt)",
                        "race: results file '/dev/stdin' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"a FIFO opened for reading and writing"},
                        R"(mkfifo fifo && exec "$0" fifo 1<> fifo)",
                        "race: results file 'fifo' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"one pipe as standard input and output"},
                        R"(exec "$0" /dev/stdin < <(cat seven.txt) > /dev/stdin)",
                        "race: results file '/dev/stdin' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"standard output's own pipe as the results"},
                        R"(exec "$0" /dev/stdout)",
                        "race: results file '/dev/stdout' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        // Opening /dev/stdin opens the file anew, at its start.
        RedirectionCase{{"the results file as standard input, after the shell has read a line of it"},
                        R"({ read -r word; exec "$0" /dev/stdin > old.txt; } < seven.txt)",
                        "",
                        0,
                        sevenWords,
                        firstRaces(7)},
        RedirectionCase{{"appending to another file"},
                        R"(exec "$0" seven.txt >> old.txt)",
                        "",
                        0,
                        sevenWords,
                        "old\n" + firstRaces(7)},
        RedirectionCase{
            {"writing over another file"}, R"(exec "$0" seven.txt > old.txt)", "", 0, sevenWords, firstRaces(7)},
        // The shell empties the file before the program starts.
        RedirectionCase{{"writing over the results file"}, R"(exec "$0" seven.txt > seven.txt)", "", 0, "", "old\n"},
        RedirectionCase{
            {"/dev/null as results and output"}, R"(exec "$0" /dev/null > /dev/null)", "", 0, sevenWords, "old\n"}));

// Permissions mean nothing to root, so these run as an ordinary user: the program and the
// results file are put where that user can reach them.
class RaceProgramPermissions : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
        std::filesystem::copy_file(raceProgram, reachableProgram);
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
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}}};

    race.writeInput(sevenWords);

    expectOutcome(race.finish(), firstRaces(7), "", 0);
}

TEST(RaceProgramStreams, WritesEachRaceWhileTheResultsAreStillArriving)
{
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}}};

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
        runProgram(raceProgram, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::full});

    expectOutcome(outcome, "", "race: cannot write transcript: No space left on device\n", 1);
}

TEST(RaceProgramStreams, LeavesTheResultsFileAloneWhenStandardOutputIsClosed)
{
    const TempDir dir;
    const auto results = dir.write("seven.txt", sevenWords);

    const Outcome outcome =
        runProgram(raceProgram, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::closed});

    expectOutcome(outcome, "", "race: cannot write transcript: Bad file descriptor\n", 1);
    EXPECT_EQ(readBytes(results), sevenWords);
}

TEST(RaceProgramStreams, EndsOnSigxfszAtAFileSizeLimitWithTheLastLineIncomplete)
{
    const TempDir dir;
    dir.write("seven.txt", sevenWords);
    const std::size_t limit = firstRaces(1).size() + 3;

    const Outcome outcome =
        runProgram("/bin/bash", {.args = {"-c", R"(exec "$0" seven.txt > out.txt)", raceProgram.string()},
                                 .workingDir = dir.path(),
                                 .fileSizeLimit = limit});

    EXPECT_EQ(outcome.signal, SIGXFSZ);
    EXPECT_EQ(readBytes(dir.path() / "out.txt"), firstRaces(7).substr(0, limit));
}

TEST(RaceProgramStreams, EndsOnSigpipeWhenTheReaderHasGone)
{
    const TempDir dir;
    dir.write("seven.txt", sevenWords);

    const Outcome outcome =
        runProgram(raceProgram, {.args = {"seven.txt"}, .workingDir = dir.path(), .output = Output::brokenPipe});

    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
