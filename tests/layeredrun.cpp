#include "layeredrun.h"

#include "raceprogram.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <utility>

Outcome runWithPrivateMounts(const std::string& script, const TempDir& dir, std::vector<std::string> environment,
                             std::size_t fileSizeLimit, const std::vector<std::string>& arguments)
{
    environment.emplace_back("FIXTURE=" RACE_SOURCE_DIR "/tests/fixture.sh");
    std::vector<std::string> args{"--mount", "--propagation", "private", "bash", "-c", script, raceProgram.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runProgram("/usr/bin/unshare", {.args = args,
                                           .workingDir = dir.path(),
                                           .environment = std::move(environment),
                                           .fileSizeLimit = fileSizeLimit});
}

std::string fileSystemResults()
{
    std::string winners;
    for (int copy = 0; copy < 300; ++copy) {
        winners += sevenWords;
    }
    return winners;
}

std::string runLine(const std::string& results, const std::string& output, const std::string& first,
                    const std::string& runner, const std::string& layer)
{
    const std::string named = layer.empty() ? "" : "printf '%s' \"" + layer + "\" > layer.txt\n";
    return "set +e\n( set -o pipefail; " + first + runner + " " + results + " " + output +
           " ) 2> err.txt\necho $? > status.txt\n" + named + "set -e\n";
}

LayeredRun layeredRun(const TempDir& dir)
{
    return {readBytes(dir.path() / "err.txt"), readBytes(dir.path() / "status.txt"),
            readBytes(dir.path() / "layer.txt")};
}

void expectRefused(const LayeredRun& run, const std::string& results, const std::string& reason)
{
    const std::string layer = run.layer.empty() ? "" : run.layer + ": ";
    EXPECT_EQ(run.err, reason.empty() ? "race: results file '" + results + "' is also standard output\n"
                                      : "race: cannot tell whether results file '" + results +
                                            "' is also standard output: " + layer + reason + "\n");
    EXPECT_EQ(run.status, "1\n");
}

void expectPlayed(const LayeredRun& run, const std::string& landed)
{
    const std::string transcript = expectedTranscript(sevenWords);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, "0\n");
    EXPECT_EQ(landed.substr(0, transcript.size()), transcript);
}
