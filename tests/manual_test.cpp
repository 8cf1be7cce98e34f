// The manual page tells users which messages to expect: these tests hold it to what the built
// program writes.

#include "childprocess.h"
#include "describedkernel.h"
#include "descriptor.h"
#include "guarderror.h"
#include "outputcapture.h"
#include "programs.h"
#include "racedriver.h"
#include "raceprogram.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// A diagnostic with its file name, the layer it names and its reason replaced by the words the
// manual uses for them.
std::string patternOf(std::string message)
{
    if (message.ends_with('\n')) {
        message.pop_back();
    }
    const std::string file = "results file ";
    const std::string refused = " is also standard output";
    const std::size_t name = message.find(file);
    if (message.ends_with(refused)) {
        return message.replace(name + file.size(), message.size() - refused.size() - name - file.size(), "name");
    }
    const std::size_t reason = message.rfind(": ");
    if (reason == std::string{"race"}.size()) {
        return message;
    }
    message.replace(reason + 2, std::string::npos, "reason");
    const std::size_t told = message.find(refused + ": ");
    if (told != std::string::npos && told + refused.size() + 2 < reason) {
        const std::size_t layer = told + refused.size() + 2;
        message.replace(layer, reason - layer, "layer");
    }
    if (name != std::string::npos) {
        const std::size_t nameEnd = std::min(message.find(refused, name), message.rfind(": "));
        message.replace(name + file.size(), nameEnd - name - file.size(), "name");
    }
    return message;
}

// What the driver writes where it cannot tell, over a kernel the describe function describes,
// the results open on the descriptor it is given and standard output a file of sda1: the
// program's own driver, since which layer a walk meets differs from machine to machine.
std::string cannotTellMessage(const std::function<void(DescribedKernel&, int results)>& describe)
{
    const TempDir dir;
    const auto results = dir.write("results.txt", "Molasses\n");
    DescribedKernel kernel;
    OutputCapture errors{STDERR_FILENO};
    (void)outputOf([&] {
        // Once the captures hold their descriptors, the results file takes the next one.
        const int next = Descriptor{::open("/dev/null", O_RDONLY | O_CLOEXEC)}.get();
        kernel.open(STDOUT_FILENO, regularFile(makedev(8, 1), 11), true);
        describe(kernel, next);
        (void)runRaces(results.string(), kernel);
    });
    return errors.take();
}

// The message where a question about loop device 7:3 fails, concerning what about says.
std::string layeredMessage(const Concern& about)
{
    return cannotTellMessage([&about](DescribedKernel& kernel, int results) {
        kernel.open(results, blockDevice(makedev(7, 3)), false);
        kernel.beneath(makedev(7, 3), Answer<Beneath>::failed({EIO, std::generic_category()}, about));
    });
}

// The message where the devices of the results' own btrfs cannot be told: it names no layer.
std::string unlayeredMessage()
{
    return cannotTellMessage([](DescribedKernel& kernel, int results) {
        kernel.open(results, regularFile(makedev(0, 45), 10), false);
        kernel.fileSystem(makedev(0, 45), Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs)));
    });
}

// The messages listed in the manual's DIAGNOSTICS, as tagged paragraphs in bold and italic.
std::set<std::string> manualMessages()
{
    std::ifstream page{sourceDir / "race.1"};
    std::set<std::string> messages;
    const std::regex fontChange{R"(\\f[BIRP])"};
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(R"(\fBrace: )")) {
            messages.insert(std::regex_replace(line, fontChange, ""));
        }
    }
    return messages;
}

// What the program writes on standard error for each way it can fail, short of memory.
std::set<std::string> programMessages()
{
    const TempDir dir;
    dir.write("results.txt", "Molasses\n");
    std::filesystem::create_directory(dir.path() / "results");
    std::set<std::string> messages;
    for (const Launch& launch : {Launch{.args = {"missing.txt"}, .workingDir = dir.path()},
                                 Launch{.args = {"results"}, .workingDir = dir.path()},
                                 Launch{.args = {"results.txt"}, .workingDir = dir.path(), .output = Output::full}}) {
        messages.insert(patternOf(runProgram(raceProgram, launch).err));
    }
    const Launch intoTheResults{.args = {"-c", R"(exec "$0" results.txt >> results.txt)", raceProgram.string()},
                                .workingDir = dir.path(),
                                .fileSizeLimit = 1U << 20U};
    messages.insert(patternOf(runProgram("/bin/bash", intoTheResults).err));
    messages.insert(patternOf(unlayeredMessage()));
    messages.insert(patternOf(layeredMessage({makedev(7, 3), ""})));
    return messages;
}

// The message for memory running out, which the reliability tests bring about under limits of
// the address space.
constexpr std::string_view memoryMessage = "race: out of memory";

TEST(ManualPage, ListsExactlyTheMessagesTheProgramWrites)
{
    std::set<std::string> written = programMessages();
    written.emplace(memoryMessage);

    EXPECT_EQ(manualMessages(), written);
}

// The reasons listed under the cannot-tell message, as tagged paragraphs in bold.
std::set<std::string> manualReasons()
{
    std::ifstream page{sourceDir / "race.1"};
    std::set<std::string> reasons;
    bool listing = false;
    bool tagged = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(R"(\fBrace: cannot tell whether)")) {
            listing = true;
        } else if (listing && line.starts_with(R"(\fBrace: )")) {
            break;
        } else if (listing && tagged && line.starts_with(".B ")) {
            reasons.insert(line.substr(3));
        }
        tagged = line == ".TP";
    }
    return reasons;
}

// The guard's own reasons, every one its category has a message for.
std::set<std::string> programReasons()
{
    // What the category says of a number that is no reason of its own, as 0 is not.
    const std::string unknown = guardError(static_cast<GuardError>(0)).message();
    std::set<std::string> reasons;
    for (int condition = 1;; ++condition) {
        const std::string message = guardError(static_cast<GuardError>(condition)).message();
        if (message == unknown) {
            return reasons;
        }
        reasons.insert(message);
    }
}

TEST(ManualPage, ListsExactlyTheReasonsTheGuardGives)
{
    const std::set<std::string> listed = manualReasons();

    EXPECT_FALSE(listed.empty()) << "no list of reasons found";
    EXPECT_EQ(listed, programReasons());
}

// The forms of the layer a cannot-tell message names, as tagged paragraphs before its reasons.
std::set<std::string> manualLayers()
{
    std::ifstream page{sourceDir / "race.1"};
    std::set<std::string> layers;
    const std::regex fontChange{R"(\\f[BIRP])"};
    bool listing = false;
    bool tagged = false;
    for (std::string line; std::getline(page, line);) {
        if (line.starts_with(R"(\fBrace: cannot tell whether)")) {
            listing = true;
        } else if (listing && line == ".RE") {
            break;
        } else if (listing && tagged && line.starts_with(R"(\fB)")) {
            layers.insert(std::regex_replace(line, fontChange, ""));
        }
        tagged = line == ".TP";
    }
    return layers;
}

// The layer of a message, with its numbers and the name of a file in the manual's words.
std::string layerPattern(const std::string& message)
{
    const std::string told = " is also standard output: ";
    std::string layer = message.substr(message.find(told) + told.size());
    layer = layer.substr(0, layer.rfind(": "));
    layer = std::regex_replace(layer, std::regex{"[0-9]+:[0-9]+"}, "major:minor");
    return std::regex_replace(layer, std::regex{", '.*'$"}, ", file");
}

TEST(ManualPage, ListsEveryFormOfTheLayerAMessageNames)
{
    const std::set<std::string> written{layerPattern(layeredMessage({makedev(7, 3), ""})),
                                        layerPattern(layeredMessage({makedev(7, 3), "/srv/b/disk.img"}))};

    EXPECT_EQ(manualLayers(), written);
}

// The version the build gives the program is the one the page's title shows.
TEST(ManualPage, NamesTheVersionTheBuildGives)
{
    std::ifstream page{sourceDir / "race.1"};
    std::string title;
    std::getline(page, title);

    EXPECT_TRUE(title.starts_with(".TH RACE 1 ")) << title;
    EXPECT_NE(title.find("\"race " RACE_VERSION "\""), std::string::npos) << title;
}

}  // namespace
