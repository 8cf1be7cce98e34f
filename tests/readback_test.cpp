#include "readback.h"

#include "descriptor.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <linux/major.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// A pseudo-terminal: its master, and its slave opened for reading as a results file is.
struct Terminal {
    OpenDescriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::string name = master.get() >= 0 && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0
                           ? ::ptsname(master.get())
                           : "";
    OpenDescriptor slave{name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
};

TEST(ReadBack, SeesTheMasterOfTheResultsTerminal)
{
    const Terminal terminal;
    ASSERT_GE(terminal.slave.get(), 0) << "no pseudo-terminal to be had";

    EXPECT_TRUE(wouldReadBack(terminal.slave.get(), terminal.master.get()))
        << "what the master is given is the slave's input";
}

TEST(ReadBack, LetsATerminalBeBothResultsAndOutputAndAnotherTerminalsMasterBeOutput)
{
    const Terminal terminal;
    const Terminal another;
    ASSERT_GE(terminal.slave.get(), 0) << "no pseudo-terminal to be had";
    ASSERT_GE(another.slave.get(), 0) << "no second pseudo-terminal to be had";
    const OpenDescriptor output{::open(terminal.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(output.get(), 0);

    EXPECT_FALSE(wouldReadBack(terminal.slave.get(), output.get())) << "what a terminal is given is shown";
    EXPECT_FALSE(wouldReadBack(terminal.slave.get(), another.master.get()));
}

// A character device is not a block device, whatever numbers it carries: those of the consoles'
// memory, for one, are those of the first loop devices. The character device is opened, never
// written.
TEST(ReadBack, TellsACharacterDeviceFromABlockDeviceWithTheSameNumbers)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may make device nodes";
    }
    const TempDir dir;
    if (const std::string why = dir.whyNoDeviceNodes(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto blockNode = dir.path() / "block";
    const auto characterNode = dir.path() / "character";
    const dev_t numbers = ::makedev(LOOP_MAJOR, 0);
    ASSERT_EQ(::mknod(blockNode.c_str(), S_IFBLK | 0600, numbers), 0);
    ASSERT_EQ(::mknod(characterNode.c_str(), S_IFCHR | 0600, numbers), 0);
    const OpenDescriptor results{::open(blockNode.c_str(), O_RDONLY | O_CLOEXEC)};
    const OpenDescriptor output{::open(characterNode.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    if (results.get() < 0 || output.get() < 0) {
        GTEST_SKIP() << "no block and character devices answer to the numbers of the first loop device";
    }
    const OpenDescriptor sameBlockDevice{::open(blockNode.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(sameBlockDevice.get(), 0);

    EXPECT_FALSE(wouldReadBack(results.get(), output.get()));
    EXPECT_TRUE(wouldReadBack(results.get(), sameBlockDevice.get())) << "the block device itself is refused";
}

}  // namespace
