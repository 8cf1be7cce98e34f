// The race program run as a process under the faults a real system can bring: short and
// interrupted reads and writes, a disk that fails part-way, memory running out, an output that
// another program made non-blocking, and file names that could steer a terminal (how each name
// is quoted is the shell-word unit tests' concern; these show that every diagnostic quotes it).

#include "childprocess.h"
#include "descriptor.h"
#include "needs.h"
#include "raceprogram.h"
#include "tablerow.h"
#include "tempdir.h"
#include "transcriptmodel.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// The longest line the program joins and writes with write(2); a longer one goes out with
// writev(2).
constexpr std::size_t longestJoined = 1024;

constexpr std::size_t mebibyte = std::size_t{1} << 20U;

// The environment that preloads the fault-injection library with the given FAULT_ settings and,
// if tally is given, has it say there which faults it injected.
std::vector<std::string> withFaults(std::vector<std::string> settings, const std::filesystem::path& tally = {})
{
    settings.emplace_back("LD_PRELOAD=" RACE_FAULT_INJECTION);
    // The read faults are aimed at the results, whatever else the program reads.
    settings.emplace_back("FAULT_READ_FILE=results.txt");
    if (!tally.empty()) {
        settings.push_back("FAULT_TALLY=" + tally.string());
    }
#ifdef RACE_SANITIZED
    // AddressSanitizer wants its runtime first among the libraries, before any preloaded one.
    settings.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
    return settings;
}

// Results of many races between the bettors' horses and others, with lines of a few words.
std::string manyResults(std::size_t words)
{
    constexpr std::array<std::string_view, 6> horses{"Molasses",         "TurtlePower", "RunsLikeACow",
                                                     "GreasedLightning", "Thunder",     "Dapple"};
    std::string results;
    for (std::size_t i = 0; i < words; ++i) {
        results.append(horses.at((i * 5 + i / 7) % horses.size())).append(i % 4 == 3 ? "\r\n" : " ");
    }
    return results;
}

// How often the library injected each fault, such as "interrupted read", by the tally it wrote.
std::map<std::string, unsigned long> readTally(const std::filesystem::path& tally)
{
    std::map<std::string, unsigned long> injected;
    std::istringstream lines{readBytes(tally)};
    std::string fault;
    std::string call;
    unsigned long count = 0;
    while (lines >> fault >> call >> count) {
        injected[fault + " " + call] = count;
    }
    return injected;
}

// Checks that each fault was injected at least once: a fault that never happened proves nothing
// of how the program meets it.
void expectInjected(const std::filesystem::path& tally, const std::vector<std::string>& faults)
{
    std::map<std::string, unsigned long> injected = readTally(tally);
    for (const std::string& expected : faults) {
        EXPECT_GT(injected[expected], 0U) << "no " << expected << " was injected";
    }
}

// The whole run: all of the transcript, nothing on standard error and exit status 0.
void expectCompleteRun(const Outcome& outcome, const std::string& transcript)
{
    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.signal, 0) << "the program was ended by a signal";
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    const std::string difference = firstDifference(outcome.out, transcript);
    EXPECT_TRUE(difference.empty()) << "the transcript departs from the rules at " << difference;
}

struct FaultCase : tables::Described {
    std::vector<std::string> settings;
    // The faults that the settings must bring about, as the library tallies them.
    std::vector<std::string> injected;
};

class RaceProgramUnderFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(RaceProgramUnderFaults, WritesTheWholeTranscript)
{
    const FaultCase& c = GetParam();
    const TempDir dir;
    const std::string results = manyResults(2000);
    dir.write("results.txt", results);
    const auto tally = dir.path() / "tally";

    const Outcome outcome = runProgram(
        raceProgram, {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults(c.settings, tally)});

    expectCompleteRun(outcome, expectedTranscript(results));
    expectInjected(tally, c.injected);
}

INSTANTIATE_TEST_SUITE_P(ShortAndInterruptedCalls, RaceProgramUnderFaults,
                         testing::Values(FaultCase{{"reads of one byte"}, {"FAULT_READ_MAX=1"}, {"shortened read"}},
                                         FaultCase{{"writes of one byte"}, {"FAULT_WRITE_MAX=1"}, {"shortened write"}},
                                         FaultCase{{"writes of three bytes, reads of seven"},
                                                   {"FAULT_WRITE_MAX=3", "FAULT_READ_MAX=7"},
                                                   {"shortened write", "shortened read"}},
                                         FaultCase{{"every other call interrupted"},
                                                   {"FAULT_EINTR_EVERY=2"},
                                                   {"interrupted read", "interrupted write"}},
                                         FaultCase{{"every third call interrupted, and short reads and writes"},
                                                   {"FAULT_EINTR_EVERY=3", "FAULT_READ_MAX=5", "FAULT_WRITE_MAX=2"},
                                                   {"interrupted read", "interrupted write", "shortened read",
                                                    "shortened write"}}));

// Every one-byte write but the last of each line asked for more, and only those count: a tally
// of every call, whether a fault was injected or not, would count one more for every line.
TEST(FaultInjection, TalliesExactlyTheFaultsItInjected)
{
    const TempDir dir;
    const std::string results = manyResults(100);
    dir.write("results.txt", results);
    const auto tally = dir.path() / "tally";

    const Outcome outcome = runProgram(
        raceProgram,
        {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults({"FAULT_WRITE_MAX=1"}, tally)});

    const std::string transcript = expectedTranscript(results);
    expectCompleteRun(outcome, transcript);
    const auto lines = static_cast<unsigned long>(std::count(transcript.begin(), transcript.end(), '\n'));
    EXPECT_EQ(readTally(tally)["shortened write"], transcript.size() - lines);
}

// On a kernel older than Linux 5.6, which cannot follow a path within one mount, a run that
// identity decides plays all the same: it follows no path of sysfs at all.
TEST(RaceProgramOldKernel, PlaysARunIdentityDecidesWithoutFollowingAnyPath)
{
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    dir.write("out.txt", "");
    const auto tally = dir.path() / "tally";

    const Outcome outcome =
        runProgram("/bin/bash", {.args = {"-c", R"(exec "$0" results.txt > out.txt)", raceProgram.string()},
                                 .workingDir = dir.path(),
                                 .environment = withFaults({"FAULT_OPENAT2_ERROR=ENOSYS"}, tally)});

    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(readBytes(dir.path() / "out.txt"), expectedTranscript(sevenWords));
    ASSERT_TRUE(std::filesystem::exists(tally)) << "the library wrote no tally";
    EXPECT_EQ(readTally(tally)["failed openat2"], 0U);
}

// Where the checker's own failure lands: EXPECT_NONFATAL_FAILURE takes no local variables.
const std::filesystem::path* faultlessTally = nullptr;

TEST(FaultInjection, ExpectInjectedFailsForARunWithNoFault)
{
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    const auto tally = dir.path() / "tally";
    const Outcome outcome = runProgram(
        raceProgram, {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults({}, tally)});
    expectCompleteRun(outcome, expectedTranscript(sevenWords));
    ASSERT_TRUE(std::filesystem::exists(tally)) << "the library wrote no tally";
    faultlessTally = &tally;

    EXPECT_NONFATAL_FAILURE(expectInjected(*faultlessTally, {"interrupted read"}), "no interrupted read was injected");
    faultlessTally = nullptr;
}

struct ReadErrorCase : tables::Described {
    // What of the seven-word results is read before every read fails.
    std::string_view readBeforeError;
    std::size_t readMax;
    // The results whose races stand.
    std::string standing;
};

class RaceProgramReadError : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(RaceProgramReadError, KeepsTheRacesBeforeItAndReportsItOnce)
{
    const ReadErrorCase& c = GetParam();
    ASSERT_TRUE(std::string_view{sevenWords}.starts_with(c.readBeforeError));
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    std::vector<std::string> settings{"FAULT_EIO_AFTER=" + std::to_string(c.readBeforeError.size())};
    std::vector<std::string> injected{"failed read"};
    if (c.readMax != 0) {
        settings.push_back("FAULT_READ_MAX=" + std::to_string(c.readMax));
        injected.emplace_back("shortened read");
    }
    const auto tally = dir.path() / "tally";

    const Outcome outcome = runProgram(
        raceProgram, {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults(settings, tally)});

    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.out, expectedTranscript(c.standing));
    EXPECT_EQ(outcome.err, "race: cannot read results file 'results.txt': Input/output error\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    expectInjected(tally, injected);
}

INSTANTIATE_TEST_SUITE_P(
    PartWay, RaceProgramReadError,
    testing::Values(
        ReadErrorCase{{"before the first byte"}, "", 0, ""},
        ReadErrorCase{{"after the first word's newline"}, "Molasses\n", 0, "Molasses\n"},
        ReadErrorCase{{"in the middle of the second word"}, "Molasses\nTurtl", 0, "Molasses\n"},
        ReadErrorCase{{"in the middle of the second word, read a byte at a time"}, "Molasses\nTurtl", 1, "Molasses\n"},
        // Without the next byte nobody knows that the word has ended.
        ReadErrorCase{{"right after the second word, before its newline"}, "Molasses\nTurtlePower", 0, "Molasses\n"},
        ReadErrorCase{{"one byte into the fifth word, read three bytes at a time"},
                      "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\nM",
                      3,
                      "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\n"}));

// Exit status 127: the child could not exec the program, or the loader could not map it.
bool started(const Outcome& outcome)
{
    return outcome.exitStatus != 127;
}

constexpr std::string_view sanitizersReserveTooMuch =
    "AddressSanitizer reserves far more address space than any such limit allows";

constexpr std::size_t limitStep = std::size_t{128} << 10U;

// Just above the least address space the program starts in, the C++ runtime may find no room to
// raise a lack of memory as an exception, and abort: measured, 96 KiB above that least, with the
// runtime linked in or shared alike (bench/README.md).
constexpr std::size_t abortBand = std::size_t{256} << 10U;

// The least address space, to 16 KiB, that the launch starts in, between a limit it cannot
// start in and one it can.
std::size_t addressSpaceFloor(Launch launch)
{
    constexpr std::size_t finest = std::size_t{16} << 10U;
    std::size_t cannot = mebibyte;
    std::size_t can = 64 * mebibyte;
    while (can - cannot > finest) {
        launch.addressSpaceLimit = (cannot + can) / 2 / finest * finest;
        (started(runProgram(raceProgram, launch)) ? can : cannot) = launch.addressSpaceLimit;
    }
    return can;
}

// The outcome of the launch under each limit of the address space from lowest to highest, in
// steps of limitStep, with the limit, run several at a time.
std::vector<std::pair<std::size_t, Outcome>> runUnderLimits(Launch launch, std::size_t lowest, std::size_t highest)
{
    std::vector<Launch> launches;
    for (std::size_t limit = lowest; limit <= highest; limit += limitStep) {
        launch.addressSpaceLimit = limit;
        launches.push_back(launch);
    }
    const std::vector<Outcome> outcomes = runPrograms(raceProgram, launches);
    std::vector<std::pair<std::size_t, Outcome>> runs;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        runs.emplace_back(launches[i].addressSpaceLimit, outcomes[i]);
    }
    return runs;
}

// Words of growing length, so that as the address space allowed grows, memory runs out first
// while a word is read, then while its race is played, and then not at all.
TEST(RaceProgramMemory, EndsEveryRunShortOfMemoryWithTheTranscriptSoFarAndOneLine)
{
    if (sanitized) {
        GTEST_SKIP() << sanitizersReserveTooMuch;
    }
    const std::string results =
        "Molasses\n" + std::string(1'000'000, 'M') + "\n" + std::string(4'000'000, 'T') + "\nThunder\n";
    const std::string transcript = expectedTranscript(results);
    const TempDir dir;
    dir.write("growing.txt", results);

    int whole = 0;
    int betweenRaces = 0;
    int withinARace = 0;
    const Launch launch{.args = {"growing.txt"}, .workingDir = dir.path()};
    const std::size_t floor = addressSpaceFloor(launch);
    for (const auto& [limit, outcome] : runUnderLimits(launch, floor - limitStep, floor + 20 * mebibyte)) {
        SCOPED_TRACE("address space limited to " + std::to_string(limit >> 10U) + " KiB, " +
                     std::to_string(floor >> 10U) + " KiB the least it starts in");
        ASSERT_EQ(outcome.launchFailure, "");
        ASSERT_FALSE(outcome.timedOut);
        if (limit < floor + abortBand && outcome.signal == SIGABRT) {
            continue;
        }
        ASSERT_EQ(outcome.signal, 0) << "the program was ended by a signal";
        if (!started(outcome)) {
            ASSERT_EQ(whole + betweenRaces + withinARace, 0) << "the program started under a lower limit";
            ASSERT_LT(limit, floor) << "the program did not start in the least it started in before";
            continue;
        }

        if (outcome.exitStatus == 0) {
            expectCompleteRun(outcome, transcript);
            ++whole;
            continue;
        }
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.err, "race: out of memory\n");
        ASSERT_TRUE(transcript.starts_with(outcome.out) && (outcome.out.empty() || outcome.out.ends_with('\n')))
            << "the transcript is not the first lines of the whole one: " << firstDifference(outcome.out, transcript);
        const bool atARaceStart = outcome.out.size() == transcript.size() ||
                                  std::string_view{transcript}.substr(outcome.out.size()).starts_with("Winner: ");
        ++(atARaceStart ? betweenRaces : withinARace);
    }
    EXPECT_GT(betweenRaces, 0) << "no limit stopped the run while a word was read";
    EXPECT_GT(withinARace, 0) << "no limit stopped the run after a winner line";
    EXPECT_GT(whole, 0) << "no limit let the whole run through";
}

// Showing a long name takes four times its length; where that does not fit, the run is short
// of memory like any other. Just above the least it starts in, the C++ runtime may have no room
// left to raise the exception at all, and that alone may end the program.
TEST(RaceProgramMemory, ReportsAFileWithAHugeNameWithoutAborting)
{
    if (sanitized) {
        GTEST_SKIP() << sanitizersReserveTooMuch;
    }
    const TempDir dir;
    const std::string name(100'000, '\x1B');
    std::string shown = "$'";
    for (std::size_t i = 0; i < name.size(); ++i) {
        shown += "\\033";
    }
    shown += "'";
    const std::string diagnostic = "race: cannot open results file " + shown + ": File name too long\n";

    int told = 0;
    int fixed = 0;
    const Launch launch{.args = {name}, .workingDir = dir.path()};
    const std::size_t floor = addressSpaceFloor(launch);
    for (const auto& [limit, outcome] : runUnderLimits(launch, floor - limitStep, floor + 5 * mebibyte)) {
        SCOPED_TRACE("address space limited to " + std::to_string(limit >> 10U) + " KiB, " +
                     std::to_string(floor >> 10U) + " KiB the least it starts in");
        ASSERT_EQ(outcome.launchFailure, "");
        ASSERT_FALSE(outcome.timedOut);
        if (!started(outcome) || (limit < floor + abortBand && outcome.signal == SIGABRT)) {
            continue;
        }
        ASSERT_EQ(outcome.signal, 0) << "the program was ended by a signal";
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.out, "");
        if (outcome.err == "race: out of memory\n") {
            ++fixed;
        } else {
            EXPECT_TRUE(outcome.err == diagnostic)
                << "the diagnostic departs at " << firstDifference(outcome.err, diagnostic);
            ++told;
        }
    }
    EXPECT_GT(fixed, 0) << "no limit was too tight for the diagnostic";
    EXPECT_GT(told, 0) << "no limit let the diagnostic through";
}

// What the fault-injection library logged of the program's writes to standard output and its
// waits: the call and the bytes of each write that moved any, the writes that found the output
// full or were interrupted, and the polls.
struct WriteLog {
    std::vector<std::pair<std::string, std::size_t>> written;
    int full = 0;
    int interrupted = 0;
    int polls = 0;
};

WriteLog readLog(const std::filesystem::path& file)
{
    WriteLog log;
    std::istringstream lines{readBytes(file)};
    for (std::string call; lines >> call;) {
        if (call == "poll") {
            ++log.polls;
            continue;
        }
        std::string result;
        lines >> result;
        if (result == "error") {
            int error = 0;
            lines >> error;
            log.full += error == EAGAIN ? 1 : 0;
            log.interrupted += error == EINTR ? 1 : 0;
        } else {
            log.written.emplace_back(call, std::stoul(result));
        }
    }
    return log;
}

// The call each line of text must take: write(2) for a line joined in the program's buffer,
// writev(2) of its parts, uncopied, for a longer one.
std::vector<std::pair<std::string, std::size_t>> expectedCalls(std::string_view text)
{
    std::vector<std::pair<std::string, std::size_t>> calls;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t length = text.find('\n', start) + 1 - start;
        calls.emplace_back(length <= longestJoined ? "write" : "writev", length);
        start += length;
    }
    return calls;
}

TEST(RaceProgramWrites, HandsEachLineToTheSystemInOneCall)
{
    const TempDir dir;
    // Winner lines on either side of what the program joins.
    const std::size_t winnerLineAround = std::string_view{"Winner: \n"}.size();
    const std::string results = manyResults(200) + "Short " + std::string(longestJoined - winnerLineAround, 'J') + " " +
                                std::string(longestJoined + 1 - winnerLineAround, 'K') + " " +
                                std::string(100'000, 'L') + "\n";
    dir.write("results.txt", results);
    const auto log = dir.path() / "log";

    const Outcome outcome = runProgram(
        raceProgram,
        {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults({"FAULT_LOG=" + log.string()})});

    expectCompleteRun(outcome, expectedTranscript(results));
    EXPECT_EQ(readLog(log).written, expectedCalls(outcome.out));
}

// With every other call interrupted, each line's first write is, and only that one.
TEST(FaultInjection, TalliesExactlyTheInterruptionsThatHappened)
{
    const TempDir dir;
    const std::string results = manyResults(100);
    dir.write("results.txt", results);
    const auto tally = dir.path() / "tally";
    const auto log = dir.path() / "log";

    const Outcome outcome = runProgram(
        raceProgram, {.args = {"results.txt"},
                      .workingDir = dir.path(),
                      .environment = withFaults({"FAULT_EINTR_EVERY=2", "FAULT_LOG=" + log.string()}, tally)});

    const std::string transcript = expectedTranscript(results);
    expectCompleteRun(outcome, transcript);
    const auto lines = static_cast<unsigned long>(std::count(transcript.begin(), transcript.end(), '\n'));
    const auto interrupted = static_cast<unsigned long>(readLog(log).interrupted);
    EXPECT_EQ(interrupted, lines);
    EXPECT_EQ(readTally(tally)["interrupted write"], interrupted);
}

// A non-blocking output that a slow reader empties, and the faults of its run.
struct NonBlockingCase : tables::Described {
    Output output;
    std::vector<std::string> settings;
    std::vector<std::string> injected;
};

class RaceProgramNonBlockingOutput : public testing::TestWithParam<NonBlockingCase> {};

TEST_P(RaceProgramNonBlockingOutput, WaitsForASlowReaderAndLosesNothing)
{
    const NonBlockingCase& c = GetParam();
    if (c.output == Output::nonBlockingTerminal) {
        if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;
    // A winner line longer than the pipe fills it however fast the reader is.
    const std::string results = manyResults(1500) + std::string(100'000, 'L') + "\n" + manyResults(1500);
    dir.write("results.txt", results);
    const auto tally = dir.path() / "tally";
    const auto log = dir.path() / "log";
    std::vector<std::string> settings = c.settings;
    settings.push_back("FAULT_LOG=" + log.string());

    const Outcome outcome = runProgram(raceProgram, {.args = {"results.txt"},
                                                     .workingDir = dir.path(),
                                                     .output = c.output,
                                                     .environment = withFaults(settings, tally),
                                                     .readerPause = std::chrono::milliseconds{1}});

    expectCompleteRun(outcome, expectedTranscript(results));
    expectInjected(tally, c.injected);
    EXPECT_GT(readLog(log).full, 0) << "the output never filled, so nothing was waited for";
}

INSTANTIATE_TEST_SUITE_P(SlowReader, RaceProgramNonBlockingOutput,
                         testing::Values(NonBlockingCase{{"a pipe"}, Output::nonBlocking, {}, {}},
                                         NonBlockingCase{{"a pipe, with every other call interrupted"},
                                                         Output::nonBlocking,
                                                         {"FAULT_EINTR_EVERY=2"},
                                                         {"interrupted read", "interrupted write", "interrupted poll"}},
                                         NonBlockingCase{{"a socket"}, Output::nonBlockingSocket, {}, {}},
                                         NonBlockingCase{{"a terminal"}, Output::nonBlockingTerminal, {}, {}}));

TEST(RaceProgramWrites, WaitsInPollForAFullOutputRatherThanTryingAgainAndAgain)
{
    const TempDir dir;
    // A winner line longer than the pipe fills it however fast the reader is.
    const std::string results = manyResults(300) + std::string(100'000, 'L') + "\n" + manyResults(300);
    dir.write("results.txt", results);
    const auto log = dir.path() / "log";

    const Outcome outcome = runProgram(raceProgram, {.args = {"results.txt"},
                                                     .workingDir = dir.path(),
                                                     .output = Output::nonBlocking,
                                                     .environment = withFaults({"FAULT_LOG=" + log.string()}),
                                                     .readerPause = std::chrono::milliseconds{1}});

    expectCompleteRun(outcome, expectedTranscript(results));
    const WriteLog calls = readLog(log);
    EXPECT_GT(calls.full, 0) << "the output never filled up";
    EXPECT_EQ(calls.polls, calls.full) << "each write that finds the output full is followed by one wait";
}

// How many bytes the first lines of text take, their newlines included.
std::size_t firstLinesLength(std::string_view text, std::size_t lines)
{
    std::size_t length = 0;
    for (std::size_t line = 0; line < lines; ++line) {
        length = text.find('\n', length) + 1;
    }
    return length;
}

// Where a non-blocking transcript goes that no reader empties: a file in the test's directory,
// or a device that is not a terminal.
struct NeverFullCase : tables::Described {
    std::string output;
};

class RaceProgramNeverFull : public testing::TestWithParam<NeverFullCase> {};

// A file or device opened non-blocking is never full to poll, so being told to try again there
// is a failure that no wait would end.
TEST_P(RaceProgramNeverFull, FailsAWriteToldToTryAgain)
{
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    const std::filesystem::path transcriptFile = dir.path() / GetParam().output;
    const Descriptor output{::open(transcriptFile.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600)};
    ASSERT_GE(output.get(), 0);
    const auto tally = dir.path() / "tally";
    constexpr std::size_t linesStanding = 3;

    const Outcome outcome = runProgram(
        raceProgram,
        {.args = {"results.txt"},
         .workingDir = dir.path(),
         .output = Output::given,
         .givenOutput = output.get(),
         .environment = withFaults(
             {"FAULT_WRITE_FAIL_AT=" + std::to_string(linesStanding + 1), "FAULT_WRITE_ERROR=EAGAIN"}, tally)});

    ASSERT_FALSE(outcome.timedOut) << "the write was tried again for ever";
    EXPECT_EQ(outcome.err, "race: cannot write transcript: Resource temporarily unavailable\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    if (std::filesystem::is_regular_file(transcriptFile)) {
        const std::string transcript = expectedTranscript(sevenWords);
        EXPECT_EQ(readBytes(transcriptFile), transcript.substr(0, firstLinesLength(transcript, linesStanding)));
    }
    expectInjected(tally, {"failed write"});
}

INSTANTIATE_TEST_SUITE_P(NonBlocking, RaceProgramNeverFull,
                         testing::Values(NeverFullCase{{"a regular file"}, "out.txt"},
                                         NeverFullCase{{"a character device"}, "/dev/null"}));

// A non-blocking pipe empties as its reader reads: being told to try again there is waited out.
TEST(RaceProgramWrites, WaitsOutAWriteToldToTryAgainOnANonBlockingPipe)
{
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    const auto tally = dir.path() / "tally";

    const Outcome outcome = runProgram(
        raceProgram, {.args = {"results.txt"},
                      .workingDir = dir.path(),
                      .output = Output::nonBlocking,
                      .environment = withFaults({"FAULT_WRITE_FAIL_AT=4", "FAULT_WRITE_ERROR=EAGAIN"}, tally)});

    expectCompleteRun(outcome, expectedTranscript(sevenWords));
    expectInjected(tally, {"failed write"});
}

// How a write of the transcript fails, and what stands of it.
struct WriteFailure {
    std::string results = sevenWords;
    // The lines of the transcript written before the write that fails.
    std::size_t linesStanding = 0;
    // Whether every write moves a single byte, so that each line takes one write per byte,
    // and how many bytes of the next line are written before the failure.
    bool oneByteWrites = false;
    std::size_t partOfNextLine = 0;
    std::string error = "EIO";  // as FAULT_WRITE_ERROR takes it
    std::string reason = "Input/output error";
    // How closing standard output fails afterwards, as FAULT_CLOSE_ERROR takes it; empty if not.
    std::string closeError{};
};

struct WriteFailureCase : tables::Described {
    WriteFailure failure;
};

class RaceProgramWriteFailure : public testing::TestWithParam<WriteFailureCase> {};

// The results come from a pipe that stays open, as a FIFO's writer may keep it: once a line has
// failed, the program must read no further, or it would wait for results for ever.
TEST_P(RaceProgramWriteFailure, KeepsTheLinesBeforeItWritesNoMoreAndStopsReading)
{
    const WriteFailure& c = GetParam().failure;
    const std::string transcript = expectedTranscript(c.results);
    const std::size_t nextLine = firstLinesLength(transcript, c.linesStanding);
    const std::size_t standing = nextLine + c.partOfNextLine;
    const std::size_t writesBefore = c.oneByteWrites ? standing : c.linesStanding;
    std::vector<std::string> settings{"FAULT_WRITE_FAIL_AT=" + std::to_string(writesBefore + 1),
                                      "FAULT_WRITE_ERROR=" + c.error};
    const std::size_t failingLength = transcript.find('\n', nextLine) + 1 - nextLine;
    std::vector<std::string> injected{failingLength <= longestJoined ? "failed write" : "failed writev"};
    if (c.oneByteWrites) {
        settings.emplace_back("FAULT_WRITE_MAX=1");
        injected.emplace_back("shortened write");
    }
    if (!c.closeError.empty()) {
        settings.push_back("FAULT_CLOSE_ERROR=" + c.closeError);
        injected.emplace_back("failed close");
    }
    const TempDir dir;
    const auto tally = dir.path() / "tally";
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}, .environment = withFaults(settings, tally)}};

    ASSERT_TRUE(race.writeInput(c.results));
    const Outcome outcome = race.awaitExit();

    ASSERT_FALSE(outcome.timedOut) << "the program went on reading after the transcript failed";
    EXPECT_EQ(outcome.out, transcript.substr(0, standing));
    EXPECT_EQ(outcome.err, "race: cannot write transcript: " + c.reason + "\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    expectInjected(tally, injected);
}

INSTANTIATE_TEST_SUITE_P(
    PartWay, RaceProgramWriteFailure,
    testing::Values(
        WriteFailureCase{{"the first line"}, {.linesStanding = 0}},
        WriteFailureCase{{"a verdict of the second race, on a full disk"},
                         {.linesStanding = 5, .error = "ENOSPC", .reason = "No space left on device"}},
        WriteFailureCase{{"the winner line of the third race, after short writes"},
                         {.linesStanding = 8, .oneByteWrites = true}},
        WriteFailureCase{{"part-way through a verdict of the third race, on a full disk"},
                         {.linesStanding = 9,
                          .oneByteWrites = true,
                          .partOfNextLine = 3,
                          .error = "ENOSPC",
                          .reason = "No space left on device"}},
        WriteFailureCase{{"a verdict of the second race, told to try again on a blocking output"},
                         {.linesStanding = 6, .error = "EAGAIN", .reason = "Resource temporarily unavailable"}},
        // The first failure is the one the line names.
        WriteFailureCase{
            {"a verdict of the second race on a full disk, and then the close"},
            {.linesStanding = 5, .error = "ENOSPC", .reason = "No space left on device", .closeError = "EIO"}},
        WriteFailureCase{{"a short line's write that moves nothing and reports no error"},
                         {.linesStanding = 2, .error = "none"}},
        WriteFailureCase{{"a long line's writev that moves nothing and reports no error"},
                         {.results = "Molasses\n" + std::string(2 * longestJoined, 'L') + "\nThunder\n",
                          .linesStanding = 4,
                          .error = "none"}}));

// How closing standard output fails, and what the run then says.
struct CloseFailure {
    std::string error = "EIO";  // as FAULT_CLOSE_ERROR takes it
    Output output = Output::captured;
    std::string results = sevenWords;
    std::string err;
    int exitStatus = 1;
};

struct CloseCase : tables::Described {
    CloseFailure failure;
};

class RaceProgramCloseFailure : public testing::TestWithParam<CloseCase> {};

// Some file systems, NFS among them, report that the transcript was not stored only when
// standard output is closed.
TEST_P(RaceProgramCloseFailure, CountsAnErrorOnClosingTheOutputAsAFailedTranscript)
{
    const CloseFailure& c = GetParam().failure;
    const TempDir dir;
    dir.write("results.txt", c.results);
    const auto tally = dir.path() / "tally";

    const Outcome outcome =
        runProgram(raceProgram, {.args = {"results.txt"},
                                 .workingDir = dir.path(),
                                 .output = c.output,
                                 .environment = withFaults({"FAULT_CLOSE_ERROR=" + c.error}, tally)});

    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.out, c.output == Output::captured ? expectedTranscript(c.results) : "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    EXPECT_EQ(readTally(tally)["failed close"], 1U) << "descriptor 1 was not closed exactly once";
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheWholeTranscript, RaceProgramCloseFailure,
    testing::Values(CloseCase{{"an I/O error"}, {.err = "race: cannot write transcript: Input/output error\n"}},
                    CloseCase{{"a full disk"},
                              {.error = "ENOSPC", .err = "race: cannot write transcript: No space left on device\n"}},
                    CloseCase{{"an exhausted quota"},
                              {.error = "EDQUOT", .err = "race: cannot write transcript: Disk quota exceeded\n"}},
                    // Linux has closed the descriptor all the same, and nobody knows what was stored.
                    CloseCase{{"a close interrupted by a signal"},
                              {.error = "EINTR", .err = "race: cannot write transcript: Interrupted system call\n"}},
                    // The results file then takes descriptor 1: the close that fails is its own, which says
                    // nothing of the transcript.
                    CloseCase{{"standard output closed from the start, and no races"},
                              {.output = Output::closed, .results = "", .err = "", .exitStatus = 0}},
                    CloseCase{
                        {"standard output closed from the start, and a failed first line"},
                        {.output = Output::closed, .err = "race: cannot write transcript: Bad file descriptor\n"}}));

// Some file systems report a size of 0 for a file that holds data, as /proc does.
TEST(RaceProgramSizeReported, RefusesTheResultsFileAsOutputThoughItReportsNoSize)
{
    const TempDir dir;
    const auto results = dir.write("seven.txt", sevenWords);
    const auto tally = dir.path() / "tally";

    const Outcome outcome =
        runProgram("/bin/bash", {.args = {"-c", R"(exec "$0" seven.txt 1<> seven.txt)", raceProgram.string()},
                                 .workingDir = dir.path(),
                                 .environment = withFaults({"FAULT_ZERO_SIZE=1"}, tally),
                                 .fileSizeLimit = mebibyte});

    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.err, "race: results file 'seven.txt' is also standard output\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(readBytes(results), sevenWords);
    expectInjected(tally, {"zeroed fstat"});
}

// What the name given to the program is: a missing file, a directory, or the results file with
// standard output appended to it.
enum class FileKind { missing, directory, alsoOutput };

struct FileKindCase : tables::Described {
    FileKind kind;
    std::string before;  // the diagnostic up to the name
    std::string after;   // and after it
};

struct NameCase : tables::Described {
    std::string name;
    std::string shown;
};

class RaceProgramFileNames : public testing::TestWithParam<std::tuple<FileKindCase, NameCase>> {};

TEST_P(RaceProgramFileNames, ShowTheNameAsAShellWord)
{
    const auto& [kind, name] = GetParam();
    const TempDir dir;
    Launch launch{.args = {name.name}, .workingDir = dir.path()};
    std::filesystem::path program = raceProgram;
    if (kind.kind == FileKind::directory) {
        std::filesystem::create_directory(dir.path() / name.name);
    } else if (kind.kind == FileKind::alsoOutput) {
        dir.write(name.name, sevenWords);
        program = "/bin/bash";
        launch.args = {"-c", R"(exec "$0" "$1" >> "$1")", raceProgram.string(), name.name};
        // A program that fed on its own transcript would otherwise fill the disk.
        launch.fileSizeLimit = mebibyte;
    }

    const Outcome outcome = runProgram(program, launch);

    EXPECT_EQ(outcome.err, kind.before + name.shown + kind.after);
    EXPECT_EQ(outcome.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, RaceProgramFileNames,
    testing::Combine(
        testing::Values(
            FileKindCase{
                {"missing"}, FileKind::missing, "race: cannot open results file ", ": No such file or directory\n"},
            FileKindCase{{"a directory"}, FileKind::directory, "race: cannot read results file ", ": Is a directory\n"},
            FileKindCase{
                {"also standard output"}, FileKind::alsoOutput, "race: results file ", " is also standard output\n"}),
        testing::Values(NameCase{{"a plain name"}, "x.txt", "'x.txt'"},
                        NameCase{{"one that would clear the screen and turn it red"},
                                 "x\x1B[2J\x1B[31mred",
                                 "'x'$'\\033''[2J'$'\\033''[31mred'"},
                        NameCase{{"one that would forge a second diagnostic"},
                                 "a\nrace: cannot write transcript: Oops",
                                 "'a'$'\\012''race: cannot write transcript: Oops'"})));

}  // namespace
