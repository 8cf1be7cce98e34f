// Tests that break the guard's rules on purpose: each leaves behind what its name says, and
// prints on standard output each loop device it attaches, as "attached /dev/loopN as A:B:C", with
// the device it lies over, the file system and the inode of the file it lies over. The guard's
// own tests run them one at a time and check that each fails, naming what it left, and that
// what it left is undone. Run by ctest they would fail, so ctest does not run them.

#include "attachedloops.h"
#include "childprocess.h"
#include "needs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path temporaryDirectory()
{
    return fs::temp_directory_path();
}

// Says on standard output that losetup's outcome attached the loop device it names, and as what.
std::string sayAttached(const Outcome& attached)
{
    if (attached.exitStatus != 0 || !attached.out.ends_with('\n')) {
        ADD_FAILURE() << "losetup could not attach a loop device: " << attached.err;
        return "";
    }
    const std::string device = attached.out.substr(0, attached.out.size() - 1);
    const std::optional<AttachedLoop> loop = askLoop(fs::path{device}.filename());
    if (!loop) {
        ADD_FAILURE() << device << " answers nothing of what losetup attached";
        return device;
    }
    std::cout << "attached " << device << " as " << loop->overDevice << ":" << loop->fileSystem << ":" << loop->inode
              << std::endl;
    return device;
}

// A loop device over backing, attached with losetup and left attached.
std::string attachLoop(const std::string& backing)
{
    return sayAttached(runProgram("/bin/bash", {.args = {"-c", R"(exec losetup --find --show "$0")", backing}}));
}

std::string imageOf(const std::string& name)
{
    const fs::path image = temporaryDirectory() / name;
    std::ofstream{image} << std::string(4096, '\0');
    fs::resize_file(image, std::size_t{4} << 20U);
    return image.string();
}

TEST(LeftBehind, AFile)
{
    std::ofstream{temporaryDirectory() / "stray.txt"} << "left\n";
}

TEST(LeftBehind, ALoopDevice)
{
    attachLoop(imageOf("loop.img"));
}

TEST(LeftBehind, ALoopOverALoop)
{
    // sysfs names the loop device beneath as the one above's file: only that device tells whose
    // it is.
    attachLoop(attachLoop(imageOf("loop.img")));
}

// The image is gone by the time the test ends: only the name sysfs shows tells whose it is.
TEST(LeftBehind, ALoopOverADeletedFile)
{
    const std::string image = imageOf("loop.img");
    attachLoop(image);
    fs::remove(image);
}

// Attached by a name of a bind mount in a mount namespace that is gone, which sysfs shows as
// "/loop.img" whoever made it: only the file's identity tells whose it is.
TEST(LeftBehind, ALoopOverAFileNamedElsewhere)
{
    const std::string image = imageOf("loop.img");
    const Outcome attached = runProgram(
        "/usr/bin/unshare", {.args = {"--mount", "--propagation", "private", "bash", "-c",
                                      R"(set -e; mount --bind "$0" /mnt; exec losetup --find --show /mnt/loop.img)",
                                      temporaryDirectory().string()}});
    sayAttached(attached);
}

TEST(LeftBehind, AWriteToStandardError)
{
    std::cerr << "stray diagnostic\n";
}

// A directory the guard cannot remove: one a file system is mounted on, where the probe runs in
// a mount namespace of its own, as root; one the probe's user may not write, as any other.
TEST(LeftBehind, ADirectoryThatCannotBeRemoved)
{
    const fs::path held = temporaryDirectory() / "held";
    fs::create_directory(held);
    std::ofstream{held / "inside.txt"} << "held\n";
    if (::geteuid() == 0) {
        const Outcome mounted =
            runProgram("/bin/bash", {.args = {"-c", R"(exec mount -t tmpfs held "$0")", held.string()}});
        ASSERT_EQ(mounted.exitStatus, 0) << mounted.err;
    } else {
        fs::permissions(held, fs::perms::owner_read | fs::perms::owner_exec);
    }
}

// The file system over fs.img is mounted in a namespace that is gone by the time the test ends:
// only the loop device it was mounted from tells whose the file of it is.
TEST(LeftBehind, ALoopOverAFileOfAGoneNamespace)
{
    const std::string image = imageOf("fs.img");
    const Outcome made = runProgram("/bin/bash", {.args = {"-c", R"(exec mkfs.ext4 -q -F "$0")", image}});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    fs::create_directory(temporaryDirectory() / "mnt");
    const Outcome attached = runProgram(
        "/usr/bin/unshare",
        {.args = {
             "--mount", "--propagation", "private", "bash", "-c",
             R"(set -e; mount -o loop "$0" "$1"; truncate -s 1M "$1/inner.img"; losetup --find --show "$1/inner.img")",
             image, (temporaryDirectory() / "mnt").string()}});
    sayAttached(attached);
    fs::remove(temporaryDirectory() / "mnt");
}

// Ended by the harness's deadline, as ctest ends a test past its timeout: no cleanup runs.
TEST(Hangs, UntilKilled)
{
    std::ofstream{temporaryDirectory() / "stray.txt"} << "left\n";
    if (whyNoLoopDevices().empty()) {
        attachLoop(imageOf("loop.img"));
    }
    std::cout << "waiting" << std::endl;
    std::this_thread::sleep_for(std::chrono::minutes{5});
}

TEST(Passes, LeavingNothing) {}

}  // namespace
