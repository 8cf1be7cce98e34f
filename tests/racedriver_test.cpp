/*
 * Plays results files through runRaces and holds its output, its exit status and the descriptors
 * it leaves open to what is expected. The random and descriptor tests run it on systemKernel(),
 * while the table of guard cases hands it a DescribedKernel, whose answers each row sets up first.
 * Expected transcripts come from expectedTranscript, which works from the file's text alone.
 * Output is captured at the descriptor level, so the order in which captures begin and descriptors
 * are counted or predicted matters.
 */
#include "racedriver.h"

#include "describedkernel.h"
#include "descriptor.h"
#include "systemkernel.h"
#include "tablerow.h"

#include "outputcapture.h"
#include "tempdir.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Names that win for some bettor, near misses that must not, and bytes that are not
// whitespace in the classic locale.
constexpr std::array<std::string_view, 12> vocabulary{
    "Molasses", "TurtlePower", "RunsLikeACow", "GreasedLightning", "molasses",     "TurtlePowe",
    "Thunder",  "x",           "\xA0Nbsp",     "\x1C\x1D\x1E\x1F", "\xC3\x84rger", "GreasedLightningX",
};
// The six bytes that count as whitespace in the classic locale. A byte here must not occur inside
// a vocabulary word, or that word would be read as two.
constexpr std::string_view whitespace{" \t\n\v\f\r"};

// A results file of up to a dozen words from the vocabulary, so that every file tells whether
// the late bettor is on the list, between runs of one to three whitespace bytes, with leading
// and trailing whitespace now and then.
std::string randomResults(std::mt19937& random)
{
    // Gives an index from 0 to count - 1, both ends included. count must not be 0, as the
    // subtraction would wrap round to the largest size_t.
    auto pick = [&random](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>{0, count - 1}(random);
    };
    auto gap = [&] {
        std::string run;
        for (std::size_t n = pick(3) + 1; n > 0; --n) {
            run += whitespace[pick(whitespace.size())];
        }
        return run;
    };
    std::string results = pick(4) == 0 ? gap() : "";
    // pick(13) gives 0 to 12 words, so a file may also be empty or hold nothing but whitespace.
    for (std::size_t words = pick(13); words > 0; --words) {
        results.append(vocabulary[pick(vocabulary.size())]);
        // words counts down, so 1 means the last word. Every earlier word needs a gap, or it would
        // run into the next and make one word of two; after the last, a gap follows half the time.
        if (words > 1 || pick(2) == 0) {
            results += gap();
        }
    }
    return results;
}

TEST(RunRaces, WritesTheTranscriptOfTheRulesForRandomResultsFiles)
{
    // The fixed seed gives the same files on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 random{20261222};
    const TempDir dir;
    for (int file = 0; file < 400; ++file) {
        const std::string results = randomResults(random);
        const auto path = dir.write("results.txt", results);

        // Starts at a value that is not success, so a run that never sets it cannot pass.
        int status = -1;
        const std::string transcript = outputOf([&] { status = runRaces(path.string(), systemKernel()); });

        const std::string difference = firstDifference(transcript, expectedTranscript(results));
        ASSERT_TRUE(difference.empty()) << "the transcript departs from the rules at " << difference
                                        << " for the results file:\n"
                                        << results;
        ASSERT_EQ(status, 0);
    }
}

// The numbers of the descriptors this process has open.
std::set<std::string> openDescriptors()
{
    std::set<std::string> open;
    // The iterator's own descriptor is in the listing too, at the lowest free number. With 0 to 4
    // open the set is 0 to 5; had a run leaked 5, the next listing would hold 0 to 6 and differ.
    for (const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) {
        open.insert(entry.path().filename());
    }
    return open;
}

TEST(RunRaces, ClosesTheResultsFileOfEveryRun)
{
    const TempDir dir;
    const auto played = dir.write("results.txt", "Molasses Thunder\n");
    const auto unreadable = dir.path() / "stable";
    std::filesystem::create_directory(unreadable);
    std::string errors;
    std::set<std::string> before;
    {
        OutputCapture captured{STDERR_FILENO};
        // Taken once the capture of standard error is in place and compared before it ends, so
        // that the capture's own descriptors are in both sets.
        before = openDescriptors();
        // The directory comes last to cover a run that fails: it can be opened for reading, but
        // reading it gives EISDIR.
        for (const auto& results : {played, played, played, unreadable}) {
            (void)outputOf([&] { (void)runRaces(results.string(), systemKernel()); });
        }
        EXPECT_EQ(openDescriptors(), before);
        errors = captured.take();
    }

    EXPECT_EQ(errors, "race: cannot read results file '" + unreadable.string() + "': Is a directory\n");
}

// The descriptor the next file opened takes.
int nextDescriptor()
{
    // open takes the lowest free number, so the answer holds only until something else is opened
    // or closed, and it relies on probe giving the number back on return.
    const Descriptor probe{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    return probe.get();
}

const dev_t sda = makedev(8, 0);
const dev_t sda1 = makedev(8, 1);

struct GuardCase : tables::Described {
    // The file is created under this name in the temporary directory, so it may hold control bytes
    // but no slash.
    std::string name;
    // How a diagnostic shows it after the temporary directory's "'DIR/".
    std::string shown;
    // Describes the results file, open on results, and standard output.
    std::function<void(DescribedKernel&, int results)> describe;
    // What standard error gets, with NAME for the name as the diagnostics show it.
    std::string err;
    // Also decides what standard output must hold: the whole transcript for 0, nothing otherwise.
    int status;
};

class RunRacesGuard : public testing::TestWithParam<GuardCase> {};

TEST_P(RunRacesGuard, AsksTheKernelItIsGivenBeforeTheFirstRace)
{
    const GuardCase& c = GetParam();
    const TempDir dir;
    const auto path = dir.write(c.name, "Molasses\n");
    DescribedKernel kernel;
    std::string err = c.err;
    if (const std::size_t at = err.find("NAME"); at != std::string::npos) {
        // Only the opening quote is added here, as shown brings its own closing one: with
        // directory /tmp/d and shown results.txt' the result is '/tmp/d/results.txt'.
        std::string shown = "'";
        shown.append(dir.path().string()).append("/").append(c.shown);
        err.replace(at, 4, shown);
    }

    int status = -1;
    std::string out;
    std::string written;
    {
        OutputCapture errors{STDERR_FILENO};
        out = outputOf([&] {
            // Once the captures hold their descriptors, the results file takes the next one.
            c.describe(kernel, nextDescriptor());
            status = runRaces(path.string(), kernel);
        });
        written = errors.take();
    }

    EXPECT_EQ(written, err);
    EXPECT_EQ(status, c.status);
    // A refused run must leave standard output empty, which shows that the check came before
    // anything was written.
    EXPECT_EQ(out, c.status == 0 ? expectedTranscript("Molasses\n") : "");
}

INSTANTIATE_TEST_SUITE_P(
    OverADescribedKernel, RunRacesGuard,
    testing::Values(GuardCase{{"standard output the results file itself"},
                              "results.txt",
                              "results.txt'",
                              [](DescribedKernel& k, int results) {
                                  // Device and inode number agree on both descriptors, which makes
                                  // them one file.
                                  k.open(results, regularFile(sda1, 10), false);
                                  k.open(STDOUT_FILENO, regularFile(sda1, 10), true);
                              },
                              "race: results file NAME is also standard output\n",
                              1},
                    GuardCase{
                        {"standard output of which it cannot be told, with a name that would clear the screen"},
                        "x\x1B[2J\x1B[31mred",
                        "x'$'\\033''[2J'$'\\033''[31mred'",
                        [](DescribedKernel& k, int results) {
                            k.open(results, blockDevice(sda), false);
                            k.open(STDOUT_FILENO, regularFile(sda1, 11), true);
                            // The question of what lies beneath the disk fails, and a run that
                            // cannot tell must be refused just as one that finds a match.
                            k.beneath(sda, Answer<Beneath>::failed(EMFILE));
                        },
                        "race: cannot tell whether results file NAME is also standard output: device 8:0: Too many "
                        "open files\n",
                        1},
                    // The name sysfs gives is outside input, and is shown as every name is.
                    GuardCase{{"standard output of which it cannot be told, for want of a loop device's file"},
                              "results.txt",
                              "results.txt'",
                              [](DescribedKernel& k, int results) {
                                  k.open(results, blockDevice(makedev(7, 3)), false);
                                  k.open(STDOUT_FILENO, regularFile(sda1, 11), true);
                                  // The failure carries the device and the path it concerns, and
                                  // both appear in the message, with the path's escape byte
                                  // written as $'\033'.
                                  k.beneath(makedev(7, 3),
                                            Answer<Beneath>::failed({EACCES, std::generic_category()},
                                                                    {makedev(7, 3), "/srv/b d/i\x1B[2Jmg"}));
                              },
                              "race: cannot tell whether results file NAME is also standard output: the file behind "
                              "loop device 7:3, '/srv/b d/i'$'\\033''[2Jmg': Permission denied\n",
                              1},
                    GuardCase{{"standard output another file"},
                              "results.txt",
                              "results.txt'",
                              [](DescribedKernel& k, int results) {
                                  k.open(results, regularFile(sda1, 10), false);
                                  // Same device but inode 11 instead of 10, so this is another
                                  // file and the races run.
                                  k.open(STDOUT_FILENO, regularFile(sda1, 11), true);
                              },
                              "",
                              0}));

}  // namespace
