// The temporary directory's probes decide which tests skip: held here to what its mount allows.

#include "tempdir.h"

#include "childprocess.h"
#include "descriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

TEST(TempDir, SaysNodesCannotBeOpenedExactlyWhereANodeOfDevNullCannotBe)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may make device nodes";
    }
    const TempDir dir;
    const auto node = dir.path() / "null";
    // Major 1, minor 3 is the null device on Linux, and making the node needs the privilege
    // checked above.
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);

    const Descriptor opened{::open(node.c_str(), O_WRONLY | O_CLOEXEC)};

    // Comparing two booleans checks both directions: a node that opens although a reason is given
    // fails, and so does one that will not open when none is.
    EXPECT_EQ(opened.get() >= 0, dir.whyNoDeviceNodes().empty()) << dir.whyNoDeviceNodes();
}

TEST(TempDir, SaysProgramsCannotRunExactlyWhereACopyOfTrueCannot)
{
    const TempDir dir;
    const auto program = dir.path() / "true";
    std::filesystem::copy_file("/bin/true", program);
    // The mode becomes exactly read, write and execute for the owner, so a missing execute bit
    // cannot be what stops the copy.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    const Outcome outcome = runProgram(program, {});

    EXPECT_EQ(outcome.exitStatus == 0, dir.whyNoPrograms().empty()) << dir.whyNoPrograms() << outcome.err;
}

}  // namespace
