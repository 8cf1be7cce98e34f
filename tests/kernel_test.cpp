// The running system's answers to the questions the read-back rule's table describes.

#include "kernel.h"

#include "descriptor.h"
#include "loopdevice.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Run a second time with every read cut to one byte (tests/CMakeLists.txt): the answers must
// not change.
bool readsAreCutShort()
{
    return std::getenv("FAULT_READ_MAX") != nullptr;
}

std::string wholeFile(const std::filesystem::path& path)
{
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The first block device sysfs lists, or 0 if it lists none.
dev_t someBlockDevice()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{"/sys/dev/block", error}) {
        const std::string name = entry.path().filename().string();
        const std::size_t colon = name.find(':');
        if (colon != std::string::npos) {
            return makedev(static_cast<unsigned int>(std::stoul(name.substr(0, colon))),
                           static_cast<unsigned int>(std::stoul(name.substr(colon + 1))));
        }
    }
    return 0;
}

TEST(SystemKernel, ReadsAnAttributeToItsEnd)
{
    const dev_t device = someBlockDevice();
    if (device == 0) {
        GTEST_SKIP() << "sysfs lists no block device here";
    }
    const std::string path =
        "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/uevent";
    std::string expected = wholeFile(path);
    ASSERT_GT(expected.size(), 2U) << path;
    if (readsAreCutShort()) {
        const Descriptor opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        std::string some(expected.size(), '\0');
        ASSERT_EQ(::read(opened.get(), some.data(), some.size()), 1) << "the reads were not cut short";
    }
    expected.pop_back();

    const Answer<std::string> text = systemKernel().attribute(device, "uevent");

    ASSERT_TRUE(text.value) << std::strerror(text.error);
    EXPECT_EQ(*text.value, expected);
}

TEST(SystemKernel, HasNoEntryForWhatIsNotThere)
{
    const TempDir dir;
    const dev_t device = someBlockDevice();

    EXPECT_FALSE(systemKernel().describe((dir.path() / "missing").string()).value);
    EXPECT_EQ(systemKernel().describe((dir.path() / "missing").string()).error, 0);
    EXPECT_FALSE(systemKernel().attribute(device, "no-such-attribute").value);
    EXPECT_EQ(systemKernel().attribute(device, "no-such-attribute").error, 0);
    EXPECT_FALSE(systemKernel().entries(device, "no-such-directory").value);
    EXPECT_EQ(systemKernel().entries(device, "no-such-directory").error, 0);
    EXPECT_FALSE(systemKernel().describe(-1).value);
}

TEST(SystemKernel, OpensATerminalsPeerWithoutHangingItUp)
{
    const Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    struct stat slave {};
    ASSERT_EQ(::stat(::ptsname(master.get()), &slave), 0);

    const Answer<FileStatus> peer = systemKernel().peer(master.get());

    ASSERT_TRUE(peer.value) << std::strerror(peer.error);
    EXPECT_EQ(peer.value->fileSystem, slave.st_dev);
    EXPECT_EQ(peer.value->inode, slave.st_ino);
    // A slave opened for reading or writing, and closed again, leaves its master hung up.
    pollfd hungUp{master.get(), 0, 0};
    EXPECT_EQ(::poll(&hungUp, 1, 0), 0) << "the master was hung up";
}

TEST(SystemKernel, NamesTheTerminalADescriptorIsOn)
{
    const Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const Descriptor slave{::open(::ptsname(master.get()), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
    struct stat node {};
    ASSERT_EQ(::fstat(slave.get(), &node), 0);

    const Answer<dev_t> terminal = systemKernel().terminalDevice(slave.get());

    ASSERT_TRUE(terminal.value) << std::strerror(terminal.error);
    EXPECT_EQ(*terminal.value, node.st_rdev);
}

// The kernel prints a loop device's backing path into a page: a path of several hundred bytes
// comes back whole.
TEST(SystemKernel, ReadsTheWholeOfALongBackingPathAndTheLoopDevicesOwnAnswer)
{
    const TempDir dir;
    std::filesystem::path deep = dir.path();
    for (int level = 0; level < 4; ++level) {
        deep /= std::string(80, static_cast<char>('a' + level));
    }
    std::filesystem::create_directories(deep);
    const std::filesystem::path image = deep / "disk.img";
    std::ofstream{image} << std::string(4096, '\n');
    const LoopDevice loop{image};
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    struct stat node {};
    struct stat behind {};
    ASSERT_EQ(::stat(loop.path().c_str(), &node), 0);
    ASSERT_EQ(::stat(image.c_str(), &behind), 0);
    const Descriptor opened{::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(opened.get(), 0);

    const Answer<std::string> backing = systemKernel().attribute(node.st_rdev, "loop/backing_file");
    const Answer<LoopStatus> status = systemKernel().loopStatus(opened.get());

    ASSERT_TRUE(backing.value) << std::strerror(backing.error);
    EXPECT_EQ(*backing.value, image.string());
    ASSERT_TRUE(status.value) << std::strerror(status.error);
    EXPECT_EQ(status.value->fileSystem, behind.st_dev);
    EXPECT_EQ(status.value->inode, behind.st_ino);
    EXPECT_EQ(status.value->device, dev_t{0}) << "a regular file is behind it";
}

}  // namespace
