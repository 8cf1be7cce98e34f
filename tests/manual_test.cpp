// The manual page and the README tell users which messages to expect: these tests hold them to
// what the built program writes.

#include "childprocess.h"
#include "raceprogram.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace {

// A diagnostic with its file name and its reason replaced by the words the manual uses for them.
std::string patternOf(std::string message)
{
    if (message.ends_with('\n')) {
        message.pop_back();
    }
    const std::size_t reason = message.rfind(": ");
    message.replace(reason + 2, std::string::npos, "reason");
    const std::string file = "results file ";
    if (const std::size_t name = message.find(file); name != std::string::npos) {
        message.replace(name + file.size(), reason - name - file.size(), "name");
    }
    return message;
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

// What the program writes on standard error for each way it can fail.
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
    return messages;
}

TEST(ManualPage, ListsExactlyTheMessagesTheProgramWrites)
{
    EXPECT_EQ(manualMessages(), programMessages());
}

TEST(Readme, ShowsOnlyMessagesTheManualLists)
{
    std::ifstream readme{sourceDir / "README.md"};
    const std::set<std::string> listed = manualMessages();
    const std::regex example{"`(race: [^`]*)`"};
    int examples = 0;
    for (std::string line; std::getline(readme, line);) {
        for (std::sregex_iterator match{line.begin(), line.end(), example}; match != std::sregex_iterator{}; ++match) {
            ++examples;
            EXPECT_EQ(listed.count(patternOf((*match)[1])), 1U) << (*match)[1];
        }
    }
    EXPECT_GT(examples, 0) << "the README shows no message";
}

}  // namespace
