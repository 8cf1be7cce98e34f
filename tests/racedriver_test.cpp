#include "racedriver.h"
#include "systemkernel.h"

#include "outputcapture.h"
#include "tempdir.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace {

// Names that win for some bettor, near misses that must not, and bytes that are not
// whitespace in the classic locale.
constexpr std::array<std::string_view, 12> vocabulary{
    "Molasses", "TurtlePower", "RunsLikeACow", "GreasedLightning", "molasses",     "TurtlePowe",
    "Thunder",  "x",           "\xA0Nbsp",     "\x1C\x1D\x1E\x1F", "\xC3\x84rger", "GreasedLightningX",
};
constexpr std::string_view whitespace{" \t\n\v\f\r"};

// A results file of up to a dozen words from the vocabulary, so that every file tells whether
// the late bettor is on the list, between runs of one to three whitespace bytes, with leading
// and trailing whitespace now and then.
std::string randomResults(std::mt19937& random)
{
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
    for (std::size_t words = pick(13); words > 0; --words) {
        results.append(vocabulary[pick(vocabulary.size())]);
        if (words > 1 || pick(2) == 0) {
            results += gap();
        }
    }
    return results;
}

TEST(RunRaces, WritesTheTranscriptOfTheRulesForRandomResultsFiles)
{
    std::mt19937 random{20261222};
    const TempDir dir;
    for (int file = 0; file < 400; ++file) {
        const std::string results = randomResults(random);
        const auto path = dir.write("results.txt", results);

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
    const std::set<std::string> before = openDescriptors();

    for (const auto& results : {played, played, played, unreadable}) {
        (void)outputOf([&] { (void)runRaces(results.string(), systemKernel()); });
    }

    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
