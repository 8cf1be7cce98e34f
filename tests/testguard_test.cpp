// The guard every test program runs each test under, held to failing and undoing what a test
// leaves: a probe program, which links nothing of the guard but the main every test program
// has, breaks each rule on purpose.

#include "attachedloops.h"
#include "childprocess.h"
#include "loopdevice.h"
#include "needs.h"
#include "programs.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path probe{RACE_GUARD_PROBE};

// Runs the probe's one test, named filter, with TMPDIR at dir.
Outcome runProbe(const TempDir& dir, const std::string& filter, std::vector<std::string> environment = {},
                 std::chrono::milliseconds deadline = defaultDeadline)
{
    environment.push_back("TMPDIR=" + dir.path().string());
    return runProgram(
        probe, {.args = {"--gtest_filter=" + filter}, .environment = std::move(environment), .deadline = deadline});
}

// A loop device the probe said it attached, and as what.
struct ProbedLoop {
    std::string name;
    std::string as;  // "OVER:FILESYSTEM:INODE", as the probe says it
};

// The loop devices the probe said it attached.
std::vector<ProbedLoop> attachedBy(const Outcome& outcome)
{
    std::vector<ProbedLoop> devices;
    std::istringstream lines{outcome.out};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("attached /dev/")) {
            const std::string named = line.substr(line.find("/dev/") + 5);
            devices.push_back({named.substr(0, named.find(' ')), named.substr(named.rfind(' ') + 1)});
        }
    }
    return devices;
}

// Whether the loop device is still attached as the probe attached it, as one another user of
// loop devices attached since is not.
bool stillAttached(const ProbedLoop& probed)
{
    const std::optional<AttachedLoop> loop = askLoop(probed.name);
    return loop && std::to_string(loop->overDevice) + ":" + std::to_string(loop->fileSystem) + ":" +
                           std::to_string(loop->inode) ==
                       probed.as;
}

void expectEmpty(const TempDir& dir)
{
    for (const fs::directory_entry& left : fs::directory_iterator{dir.path()}) {
        ADD_FAILURE() << "the guard left " << left.path() << " behind";
    }
}

TEST(TestGuard, FailsATestThatLeavesAFileNamingItAndRemovesIt)
{
    const TempDir dir;

    const Outcome outcome = runProbe(dir, "LeftBehind.AFile");

    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("stray.txt behind"), std::string::npos) << outcome.out;
    expectEmpty(dir);
}

TEST(TestGuard, PassesATestThatLeavesNothing)
{
    const TempDir dir;

    const Outcome outcome = runProbe(dir, "Passes.LeavingNothing");

    EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
    expectEmpty(dir);
}

// A probe's test that leaves its loop devices attached, which the guard must name and detach.
struct LoopProbeCase : tables::Described {
    std::string filter;
};

class TestGuardLoops : public testing::TestWithParam<LoopProbeCase> {};

TEST_P(TestGuardLoops, DetachesAndFailsEveryLoopDeviceATestLeaves)
{
    if (const std::string why = whyNoLoopDevices(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string& filter = GetParam().filter;
    if (filter.find("Namespace") != std::string::npos || filter.find("Elsewhere") != std::string::npos) {
        if (const std::string why = whyNoLayout({programs::mkfsExt4}); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;

    const Outcome outcome = runProbe(dir, filter);

    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    const std::vector<ProbedLoop> devices = attachedBy(outcome);
    EXPECT_FALSE(devices.empty()) << "the probe attached nothing: " << outcome.out << outcome.err;
    for (const ProbedLoop& device : devices) {
        EXPECT_NE(outcome.out.find("left /dev/" + device.name + " attached"), std::string::npos)
            << device.name << outcome.out;
        EXPECT_FALSE(stillAttached(device)) << "/dev/" << device.name << " was left attached";
    }
    // Each is detached once the one above it is, newest first, so none stays attached meanwhile.
    EXPECT_EQ(outcome.out.find("could not detach"), std::string::npos) << outcome.out;
    expectEmpty(dir);
}

INSTANTIATE_TEST_SUITE_P(Probes, TestGuardLoops,
                         testing::Values(LoopProbeCase{{"a loop device over a file"}, "LeftBehind.ALoopDevice"},
                                         LoopProbeCase{{"a loop device over another"}, "LeftBehind.ALoopOverALoop"},
                                         LoopProbeCase{{"a loop device over a file deleted since"},
                                                       "LeftBehind.ALoopOverADeletedFile"},
                                         LoopProbeCase{{"a loop device over a file, by a name of elsewhere"},
                                                       "LeftBehind.ALoopOverAFileNamedElsewhere"},
                                         LoopProbeCase{{"a loop device over a file of a mount namespace that is gone"},
                                                       "LeftBehind.ALoopOverAFileOfAGoneNamespace"}));

TEST(TestGuard, FailsATestThatWritesToStandardErrorShowingWhat)
{
    const TempDir dir;

    const Outcome outcome = runProbe(dir, "LeftBehind.AWriteToStandardError");

    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("the test wrote to standard error"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("stray diagnostic"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    expectEmpty(dir);
}

// As root, what holds the directory is a tmpfs mounted on it, in a mount namespace the probe
// has to itself; as any other user, a directory that user may not write.
TEST(TestGuard, FailsATestWhereWhatItLeftCannotBeRemoved)
{
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        if (const std::string why = whyNoPrivateMounts(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;

    const Outcome outcome =
        asRoot ? runProgram("/usr/bin/unshare", {.args = {"--mount", "--propagation", "private", probe.string(),
                                                          "--gtest_filter=LeftBehind.ADirectoryThatCannotBeRemoved"},
                                                 .environment = {"TMPDIR=" + dir.path().string()}})
               : runProbe(dir, "LeftBehind.ADirectoryThatCannotBeRemoved");

    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("could not remove"), std::string::npos) << outcome.out;
    for (const fs::directory_entry& left : fs::recursive_directory_iterator{dir.path()}) {
        fs::permissions(left.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
}

// The loop device stays attached, and the test detaches it itself after the guard has said so.
TEST(TestGuard, FailsATestWhereALoopDeviceItLeftCannotBeDetached)
{
    if (const std::string why = whyNoLoopDevices(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const fs::path tally = dir.path() / "tally.txt";

    const Outcome outcome = runProbe(dir, "LeftBehind.ALoopDevice",
                                     {"LD_PRELOAD=" RACE_FAULT_INJECTION, "ASAN_OPTIONS=verify_asan_link_order=0",
                                      "FAULT_DETACH_ERROR=EIO", "FAULT_TALLY=" + tally.string()});

    const std::vector<ProbedLoop> devices = attachedBy(outcome);
    ASSERT_EQ(devices.size(), 1U) << outcome.out << outcome.err;
    std::optional<AttachedLoop> left = askLoop(devices.front().name);
    if (left) {
        EXPECT_TRUE(detachLoop(*left).empty());
        EXPECT_TRUE(awaitDetached(*left, std::chrono::seconds{5}));
    }
    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("could not detach /dev/" + devices.front().name + ": Input/output error"),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(readBytes(tally).find("failed ioctl "), std::string::npos) << "no detach failed";
    EXPECT_TRUE(left) << "the guard detached what it could not";
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
}

TEST(TestGuard, FailsATestWhereItCannotListTheLoopDevices)
{
    const TempDir dir;
    const fs::path tally = dir.path() / "tally.txt";

    const Outcome outcome =
        runProbe(dir, "Passes.LeavingNothing",
                 {"LD_PRELOAD=" RACE_FAULT_INJECTION, "ASAN_OPTIONS=verify_asan_link_order=0",
                  "FAULT_READDIR_ERROR=EIO", "FAULT_READDIR_DIRECTORY=/sys/block", "FAULT_TALLY=" + tally.string()});

    EXPECT_EQ(outcome.exitStatus, 1) << outcome.out;
    EXPECT_NE(outcome.out.find("cannot list /sys/block"), std::string::npos) << outcome.out;
    EXPECT_NE(readBytes(tally).find("failed readdir "), std::string::npos) << "no listing failed";
    fs::remove(tally);
    expectEmpty(dir);
}

// A process higher than any the kernel numbers, so surely not running.
pid_t processNeverRunning()
{
    std::ifstream in{"/proc/sys/kernel/pid_max"};
    pid_t highest = 0;
    in >> highest;
    return highest + 1;
}

// The directories of the guard's tests in dir, by their names.
std::size_t testDirectoriesIn(const TempDir& dir)
{
    std::size_t found = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir.path()}) {
        found += entry.path().filename().string().starts_with("race-test-") ? 1U : 0U;
    }
    return found;
}

// The sweep takes only what this build's tests left that were killed: not the directory of a
// test still running, nor one of another build sharing the temporary directory.
TEST(TestGuard, SweepsNeitherATestStillRunningNorAnotherBuildsTests)
{
    const TempDir dir;
    const fs::path otherBuild = dir.path() / ("race-test-00000000-" + std::to_string(processNeverRunning()) + "-x");
    fs::create_directory(otherBuild);
    std::ofstream{otherBuild / "theirs.txt"} << "theirs\n";
    const std::vector<std::string> sweep{"--sweep-killed-tests"};
    const std::vector<std::string> inDir{"TMPDIR=" + dir.path().string()};
    Outcome whileRunning;
    {
        ChildProcess running{
            probe,
            {.args = {"--gtest_filter=Hangs.UntilKilled"}, .environment = inDir, .deadline = std::chrono::seconds{20}}};
        ASSERT_TRUE(running.awaitOutputEnding("waiting\n"));
        whileRunning = runProgram(probe, {.args = sweep, .environment = inDir});
        EXPECT_EQ(testDirectoriesIn(dir), 2U) << "the running test's directory, or the other build's, was taken";
    }
    const Outcome once = runProgram(probe, {.args = sweep, .environment = inDir});

    EXPECT_EQ(whileRunning.exitStatus, 0) << whileRunning.out;
    EXPECT_EQ(whileRunning.out, "");
    EXPECT_EQ(once.exitStatus, 1) << once.out;
    EXPECT_NE(once.out.find("a test killed before its end"), std::string::npos) << once.out;
    EXPECT_EQ(testDirectoriesIn(dir), 1U) << "the other build's directory was taken";
    fs::remove_all(otherBuild);
}

// ctest ends a test past its timeout as the harness ends it here, and no cleanup of the test's
// runs: the sweep ctest runs after every test undoes what it left, and fails.
TEST(TestGuard, UndoesWhatATestKilledBeforeItsEndLeftAndSaysSo)
{
    const TempDir dir;

    const Outcome killed = runProbe(dir, "Hangs.UntilKilled", {}, std::chrono::seconds{3});
    ASSERT_TRUE(killed.timedOut) << killed.out;
    ASSERT_NE(killed.out.find("waiting"), std::string::npos) << killed.out << killed.err;
    bool left = false;
    for (const fs::directory_entry& entry : fs::directory_iterator{dir.path()}) {
        left = left || entry.path().filename().string().starts_with("race-test-");
    }
    ASSERT_TRUE(left) << "the killed test left nothing to sweep";
    const Outcome swept =
        runProgram(probe, {.args = {"--sweep-killed-tests"}, .environment = {"TMPDIR=" + dir.path().string()}});

    EXPECT_EQ(swept.exitStatus, 1) << swept.out;
    EXPECT_NE(swept.out.find("a test killed before its end"), std::string::npos) << swept.out;
    EXPECT_NE(swept.out.find("stray.txt behind"), std::string::npos) << swept.out;
    for (const ProbedLoop& device : attachedBy(killed)) {
        EXPECT_NE(swept.out.find("left /dev/" + device.name + " attached"), std::string::npos) << swept.out;
        EXPECT_FALSE(stillAttached(device)) << "/dev/" << device.name << " was left attached";
    }
    expectEmpty(dir);
}

}  // namespace
