// The shell library of the root rows' scripts, held to what they rely on: each step undone
// newest first, the script's own status kept, a script whose undo fails failed and the step
// named, and a file system called clean only where its check finds it so. None of it needs root.

#include "childprocess.h"
#include "programs.h"
#include "raceprogram.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs script with bash in dir, with `set -eu` and the library sourced, as the root rows do.
Outcome runWithFixture(const TempDir& dir, const std::string& script)
{
    return runProgram("/bin/bash", {.args = {"-c", "set -eu\nsource \"$0\"\n" + script,
                                             (sourceDir / "tests" / "fixture.sh").string()},
                                    .workingDir = dir.path()});
}

// A script's steps to undo, and what its end says and exits with.
struct UndoCase : tables::Described {
    std::string script;
    std::string out;
    std::string err;
    int exitStatus;
};

class FixtureUndo : public testing::TestWithParam<UndoCase> {};

TEST_P(FixtureUndo, UndoesEachStepNewestFirstAndFailsAScriptWhoseUndoFails)
{
    const UndoCase& c = GetParam();
    const TempDir dir;

    const Outcome outcome = runWithFixture(dir, c.script);

    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
}

INSTANTIATE_TEST_SUITE_P(Steps, FixtureUndo,
                         testing::Values(UndoCase{{"two steps, newest first, the script's status kept"},
                                                  "undo_later echo first\nundo_later echo second\nexit 3\n",
                                                  "second\nfirst\n",
                                                  "",
                                                  3},
                                         UndoCase{{"a step whose undo fails, named, and the rest undone"},
                                                  "undo_later echo first\nundo_later false\nexit 0\n",
                                                  "first\n",
                                                  "fixture: could not undo: false \n",
                                                  1},
                                         UndoCase{
                                             {"a step undone by hand, not again at the end"},
                                             "undo_later echo first\nundo_later echo second\nundo_newest\nexit 0\n",
                                             "second\nfirst\n",
                                             "",
                                             0}));

// Stubs of the programs the library runs, each saying how it was called in calls.txt and
// exiting with the status given, in a directory put first on PATH.
std::string withStubs(const TempDir& dir, const std::vector<std::pair<std::string, int>>& stubs)
{
    std::filesystem::create_directory(dir.path() / "stubs");
    for (const auto& [name, status] : stubs) {
        const auto stub = dir.write("stubs/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> \"$CALLS\"\nexit " +
                                                         std::to_string(status) + "\n");
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    }
    return "export CALLS=\"$PWD/calls.txt\" PATH=\"$PWD/stubs:$PATH\"\n";
}

// A step that fails registers no undo: what came before is undone, and nothing that never was.
TEST(FixtureSteps, UndoNothingOfAnAttachThatFailedAndTheStepsBeforeIt)
{
    const TempDir dir;
    if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string stubs = withStubs(dir, {{"losetup", 1}});

    const Outcome outcome = runWithFixture(dir, stubs + "undo_later echo first\nattach L img\necho never\n");

    EXPECT_EQ(outcome.out, "first\n");
    EXPECT_NE(outcome.exitStatus, 0);
    EXPECT_EQ(readBytes(dir.path() / "calls.txt"), "losetup --find --show img\n");
    std::filesystem::remove_all(dir.path() / "stubs");
    std::filesystem::remove(dir.path() / "calls.txt");
}

// The partitions are deleted again whatever follows, and a partition whose node never comes
// fails the script, saying so.
TEST(FixtureSteps, DeleteThePartitionsTheyAddedAndFailWhereNoNodeComes)
{
    const TempDir dir;
    if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string stubs = withStubs(dir, {{"partx", 0}});

    const Outcome outcome = runWithFixture(dir, stubs + "add_partitions /dev/loop-of-no-one\necho never\n");

    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "fixture: no node for /dev/loop-of-no-onep1\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(readBytes(dir.path() / "calls.txt"),
              "partx --add /dev/loop-of-no-one\npartx --delete /dev/loop-of-no-one\n");
    std::filesystem::remove_all(dir.path() / "stubs");
    std::filesystem::remove(dir.path() / "calls.txt");
}

TEST(Fixture, CallsAFileSystemCleanOnlyWhereItsCheckFindsItSo)
{
    if (const std::string why = whyNotInstalled({programs::mkfsExt4, programs::e2fsck}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;

    // The superblock zeroed: e2fsck -n finds the file system damaged and changes nothing.
    const Outcome outcome = runWithFixture(dir, R"script(truncate -s 2M fs.img
mkfs.ext4 -q -F fs.img
check whole.txt e2fsck -fn fs.img
dd if=/dev/zero of=fs.img bs=1024 seek=1 count=1 conv=notrunc status=none
check damaged.txt e2fsck -fn fs.img
rm fs.img
)script");

    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_TRUE(readBytes(dir.path() / "whole.txt").ends_with("\nclean\n")) << readBytes(dir.path() / "whole.txt");
    EXPECT_FALSE(readBytes(dir.path() / "damaged.txt").ends_with("clean\n")) << readBytes(dir.path() / "damaged.txt");
    std::filesystem::remove(dir.path() / "whole.txt");
    std::filesystem::remove(dir.path() / "damaged.txt");
}

}  // namespace
