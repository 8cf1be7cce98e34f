// The race program run as a process under the faults a real system can bring: short and
// interrupted reads and writes, a disk that fails part-way, memory running out, an output that
// another program made non-blocking, and file names that could steer a terminal.

#include "childprocess.h"
#include "tempdir.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::filesystem::path program{RACE_PROGRAM};

// The environment that preloads the fault-injection library with the given FAULT_ settings.
std::vector<std::string> withFaults(std::vector<std::string> settings)
{
    settings.emplace_back("LD_PRELOAD=" RACE_FAULT_INJECTION);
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

const std::string sevenWords = "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\nMolasses\nMolasses\nThunder\n";

void expectCompleteRun(const Outcome& outcome, const std::string& results)
{
    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.signal, 0) << "the program was ended by a signal";
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(outcome.out == expectedTranscript(results)) << "the transcript is not the one the rules give";
}

struct FaultCase {
    const char* description;
    std::vector<std::string> faults;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.description;
}

class RaceProgramUnderFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(RaceProgramUnderFaults, WritesTheWholeTranscript)
{
    const TempDir dir;
    const std::string results = manyResults(2000);
    dir.write("results.txt", results);

    const Outcome outcome = runProgram(
        program, {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults(GetParam().faults)});

    expectCompleteRun(outcome, results);
}

INSTANTIATE_TEST_SUITE_P(ShortAndInterruptedCalls, RaceProgramUnderFaults,
                         testing::Values(FaultCase{"reads of one byte", {"FAULT_READ_MAX=1"}},
                                         FaultCase{"writes of one byte", {"FAULT_WRITE_MAX=1"}},
                                         FaultCase{"writes of three bytes, reads of seven",
                                                   {"FAULT_WRITE_MAX=3", "FAULT_READ_MAX=7"}},
                                         FaultCase{"every other call interrupted", {"FAULT_EINTR_EVERY=2"}},
                                         FaultCase{"every third call interrupted, and short reads and writes",
                                                   {"FAULT_EINTR_EVERY=3", "FAULT_READ_MAX=5", "FAULT_WRITE_MAX=2"}}));

struct ReadErrorCase {
    const char* description;
    std::size_t bytesBeforeError;
    std::size_t readMax;
    // The results whose races stand.
    std::string standing;
};

void PrintTo(const ReadErrorCase& c, std::ostream* os)
{
    *os << c.description;
}

class RaceProgramReadError : public testing::TestWithParam<ReadErrorCase> {};

// The words are cut by an I/O error after the given number of bytes of the seven-word results.
TEST_P(RaceProgramReadError, KeepsTheRacesBeforeItAndReportsItOnce)
{
    const ReadErrorCase& c = GetParam();
    const TempDir dir;
    dir.write("results.txt", sevenWords);
    std::vector<std::string> faults{"FAULT_EIO_AFTER=" + std::to_string(c.bytesBeforeError)};
    if (c.readMax != 0) {
        faults.push_back("FAULT_READ_MAX=" + std::to_string(c.readMax));
    }

    const Outcome outcome =
        runProgram(program, {.args = {"results.txt"}, .workingDir = dir.path(), .environment = withFaults(faults)});

    ASSERT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.out, expectedTranscript(c.standing));
    EXPECT_EQ(outcome.err, "race: cannot read results file 'results.txt': Input/output error\n");
    EXPECT_EQ(outcome.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(
    PartWay, RaceProgramReadError,
    testing::Values(ReadErrorCase{"before the first byte", 0, 0, ""},
                    ReadErrorCase{"after the first word's newline", 9, 0, "Molasses\n"},
                    ReadErrorCase{"in the middle of the second word", 14, 0, "Molasses\n"},
                    ReadErrorCase{"in the middle of the second word, read a byte at a time", 14, 1, "Molasses\n"},
                    // Without the next byte nobody knows that the word has ended.
                    ReadErrorCase{"right after the second word, before its newline", 20, 0, "Molasses\n"},
                    ReadErrorCase{"after four words, read three bytes at a time", 52, 3,
                                  "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\n"}));

TEST(RaceProgramMemory, ReportsAWordTooLongForMemoryWithoutAborting)
{
#ifdef RACE_SANITIZED
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any such limit allows";
#endif
    const TempDir dir;
    const std::string results = "Molasses TurtlePower " + std::string(24U << 20U, 'M') + " Thunder\n";
    dir.write("huge.txt", results);
    const std::string transcript = expectedTranscript(results);
    const std::string firstTwoRaces = expectedTranscript("Molasses TurtlePower");

    // Whichever allocation the limit makes fail, reading the word or copying it, the outcome
    // must be one of the two sound ones.
    int failures = 0;
    for (std::size_t limit = 32U << 20U; limit <= 192U << 20U; limit += 8U << 20U) {
        const Outcome outcome =
            runProgram(program, {.args = {"huge.txt"}, .workingDir = dir.path(), .addressSpaceLimit = limit});
        SCOPED_TRACE("address space limited to " + std::to_string(limit >> 20U) + " MiB");

        ASSERT_FALSE(outcome.timedOut);
        ASSERT_EQ(outcome.signal, 0) << "the program was ended by a signal";
        if (outcome.exitStatus == 0) {
            EXPECT_TRUE(outcome.out == transcript) << "the transcript is not the one the rules give";
            EXPECT_EQ(outcome.err, "");
            continue;
        }
        ++failures;
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.err, "race: cannot read results file 'huge.txt': Cannot allocate memory\n");
        EXPECT_TRUE(outcome.out.starts_with(firstTwoRaces)) << outcome.out.substr(0, 200);
        EXPECT_TRUE(transcript.starts_with(outcome.out)) << "the races written are not the ones the rules give";
    }
    EXPECT_GT(failures, 0) << "no limit was tight enough to exhaust memory";
}

class RaceProgramNonBlockingOutput : public testing::TestWithParam<FaultCase> {};

TEST_P(RaceProgramNonBlockingOutput, WaitsForASlowReaderAndLosesNothing)
{
    const TempDir dir;
    const std::string results = manyResults(3000);
    dir.write("results.txt", results);

    const Outcome outcome = runProgram(program, {.args = {"results.txt"},
                                                 .workingDir = dir.path(),
                                                 .output = Output::nonBlocking,
                                                 .environment = withFaults(GetParam().faults),
                                                 .readerPause = std::chrono::milliseconds{1}});

    expectCompleteRun(outcome, results);
}

INSTANTIATE_TEST_SUITE_P(SlowReader, RaceProgramNonBlockingOutput,
                         testing::Values(FaultCase{"and no other fault", {}},
                                         FaultCase{"and every other call interrupted, waits too",
                                                   {"FAULT_EINTR_EVERY=2"}}));

struct NameCase {
    const char* description;
    std::string name;
    std::string shown;
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.description;
}

class RaceProgramFileNames : public testing::TestWithParam<NameCase> {};

TEST_P(RaceProgramFileNames, ShowsAMissingFileAsAShellWord)
{
    const TempDir dir;

    const Outcome outcome = runProgram(program, {.args = {GetParam().name}, .workingDir = dir.path()});

    EXPECT_EQ(outcome.err, "race: cannot open results file " + GetParam().shown + ": No such file or directory\n");
    EXPECT_EQ(outcome.exitStatus, 1);
}

TEST_P(RaceProgramFileNames, ShowsAnUnreadableFileAsAShellWord)
{
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / GetParam().name);

    const Outcome outcome = runProgram(program, {.args = {GetParam().name}, .workingDir = dir.path()});

    EXPECT_EQ(outcome.err, "race: cannot read results file " + GetParam().shown + ": Is a directory\n");
    EXPECT_EQ(outcome.exitStatus, 1);
}

INSTANTIATE_TEST_SUITE_P(Hostile, RaceProgramFileNames,
                         testing::Values(NameCase{"a plain name", "x.txt", "'x.txt'"},
                                         NameCase{"UTF-8", "r\xC3\xA9sultats.txt", "'r\xC3\xA9sultats.txt'"},
                                         NameCase{"one that would clear the screen and turn it red",
                                                  "x\x1B[2J\x1B[31mred", "'x'$'\\033''[2J'$'\\033''[31mred'"},
                                         NameCase{"one that would forge a second diagnostic",
                                                  "a\nrace: cannot write transcript: Oops",
                                                  "'a'$'\\012''race: cannot write transcript: Oops'"},
                                         NameCase{"a single quote", "it's", "'it'\\''s'"},
                                         NameCase{"a C1 control",
                                                  "a\xC2\x9B"
                                                  "31m",
                                                  "'a'$'\\302\\233''31m'"},
                                         NameCase{"bytes outside UTF-8", "\xFF\xC3(", "$'\\377\\303''('"}));

}  // namespace
