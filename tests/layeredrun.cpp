/*
 * Builds the shell text and disk images for runs of the program over loop devices and file
 * systems, runs them and judges how they ended. A script holding runLine's text goes to
 * runWithPrivateMounts and leaves its files in the working directory; layeredRun reads them back
 * for expectRefused or expectPlayed. The names runLine writes to and layeredRun reads from must
 * stay the same.
 */
#include "layeredrun.h"

#include "raceprogram.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <utility>

Outcome runWithPrivateMounts(const std::string& script, const TempDir& dir, std::vector<std::string> environment,
                             std::size_t fileSizeLimit, const std::vector<std::string>& arguments)
{
    environment.emplace_back("FIXTURE=" RACE_SOURCE_DIR "/tests/fixture.sh");
    // bash -c takes the first word after the script as $0 and the rest as $1 onwards, so the
    // program must come before the arguments.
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
    // With set +e a refused run, which exits with 1, does not end the script before its status is
    // written. Nothing may come between the subshell and echo $?.
    return "set +e\n( set -o pipefail; " + first + runner + " " + results + " " + output +
           " ) 2> err.txt\necho $? > status.txt\n" + named + "set -e\n";
}

std::string diskImage(std::size_t size, std::size_t first, std::size_t second, std::size_t partitionBytes)
{
    std::string disk(size, '\n');
    // The first sector is zeroed so that the two unused entries of the table read as empty and not
    // as newlines.
    std::fill_n(disk.begin(), 512, '\0');
    constexpr std::size_t sector = 512;
    const auto addPartition = [&disk, partitionBytes](std::size_t entry, std::size_t start) {
        const std::size_t at = 446 + 16 * entry;
        disk[at + 4] = '\x83';
        // Sector numbers are stored lowest byte first: a start of 1 MiB is sector 2048, stored as
        // 00 08 00 00. A start or size that is no multiple of 512 is rounded down.
        for (std::size_t byte = 0; byte < 4; ++byte) {
            disk[at + 8 + byte] = static_cast<char>(((start / sector) >> (8 * byte)) & 0xFFU);
            disk[at + 12 + byte] = static_cast<char>(((partitionBytes / sector) >> (8 * byte)) & 0xFFU);
        }
    };
    addPartition(0, first);
    addPartition(1, second);
    disk[510] = '\x55';
    disk[511] = '\xAA';
    return disk;
}

LayeredRun layeredRun(const TempDir& dir)
{
    return {readBytes(dir.path() / "err.txt"), readBytes(dir.path() / "status.txt"),
            readBytes(dir.path() / "layer.txt")};
}

void expectRefused(const LayeredRun& run, const std::string& results, const std::string& reason)
{
    const auto expected = [&](const std::string& layer) {
        return reason.empty() ? "race: results file '" + results + "' is also standard output\n"
                              : "race: cannot tell whether results file '" + results +
                                    "' is also standard output: " + (layer.empty() ? "" : layer + ": ") + reason + "\n";
    };
    std::istringstream layers{run.layer};
    std::string named;
    // The message may name any one line of layer.txt. Where none matches, the run is held against
    // the wording without a layer.
    for (std::string layer; std::getline(layers, layer);) {
        if (run.err == expected(layer)) {
            named = layer;
        }
    }
    EXPECT_EQ(run.err, expected(named)) << "the layers the run may name: " << run.layer;
    EXPECT_EQ(run.status, "1\n");
}

void expectPlayed(const LayeredRun& run, const std::string& landed)
{
    const std::string transcript = expectedTranscript(sevenWords);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, "0\n");
    EXPECT_EQ(landed.substr(0, transcript.size()), transcript);
}

void expectCheckedClean(const TempDir& dir, const std::string& report)
{
    const std::string found = readBytes(dir.path() / report);
    EXPECT_TRUE(found.ends_with("clean\n")) << report << ": the file system was found damaged:\n" << found;
}
