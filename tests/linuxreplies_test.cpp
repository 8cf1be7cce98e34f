// What the kernel's replies mean, given every reply a test can think of: none of these asks the
// kernel anything, so any user runs them.

#include "linuxreplies.h"

#include "tablerow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace {

const dev_t sda1 = makedev(8, 1);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t tmpfs = makedev(0, 45);

TEST(LoopStatusReply, NamesTheFileItLiesOverAndWhereItsWindowLies)
{
    loop_info64 overFile{};
    overFile.lo_device = sda1;
    overFile.lo_inode = 12;
    overFile.lo_offset = 512;
    overFile.lo_sizelimit = 1000;
    loop_info64 overDevice = overFile;
    overDevice.lo_rdevice = sdb;

    EXPECT_EQ(loopStatusOf(overFile), (LoopStatus{0, {sda1, 12}, 512, 1000}));
    EXPECT_EQ(loopStatusOf(overDevice).device, sdb);
}

struct WindowCase : tables::Described {
    LoopStatus status;
    std::optional<std::uint64_t> shownBytes;
    Range expected;
};

class LoopWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(LoopWindow, StartsAtTheOffsetAndShowsWhatItsSizeSays)
{
    const WindowCase& c = GetParam();

    EXPECT_EQ(loopBytes(c.status, c.shownBytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, LoopWindow,
    testing::Values(
        WindowCase{{"from an offset, as many bytes as its size"}, {0, {}, 512, 0}, 2048, Range{512, 2560}},
        // 1000 bytes shown as one sector: the 488 past it are never read or written.
        WindowCase{{"its size, where its limit is not a whole sector"}, {0, {}, 0, 1000}, 512, Range{0, 512}},
        WindowCase{{"its limit, where its size is not told"}, {0, {}, 512, 1000}, std::nullopt, Range{512, 1512}},
        WindowCase{{"a zero limit, which is none"}, {0, {}, 512, 0}, std::nullopt, Range{512, Range::unbounded}},
        WindowCase{{"an offset not told, anywhere"}, {0, {}, std::nullopt, 1000}, 512, Range{}},
        WindowCase{{"a window reaching past the last byte"},
                   {0, {}, Range::unbounded - 10, 0},
                   100,
                   Range{Range::unbounded - 10, Range::unbounded}}));

TEST(PartitionReply, LiesWithinItsDiskFromItsStartOrAnywhereWhereThatIsNotTold)
{
    EXPECT_EQ(windowBytes(1024, 2048), (Range{1024, 3072}));
    EXPECT_EQ(windowBytes(std::nullopt, 2048), Range{});
    EXPECT_EQ(windowBytes(1024, std::nullopt), Range{});
}

TEST(LoopNamedFileReply, TakesABlockDeviceByItsNumberAndAFileByItsIdentityAndNothingElse)
{
    struct stat device {};
    device.st_mode = S_IFBLK | 0600;
    device.st_dev = makedev(0, 5);
    device.st_ino = 300;
    device.st_rdev = sdb;
    struct stat file {};
    file.st_mode = S_IFREG | 0600;
    file.st_dev = sda1;
    file.st_ino = 12;
    struct stat directory = file;
    directory.st_mode = S_IFDIR | 0700;

    const Answer<LoopStatus> overDevice = loopStatusNamed(device, 512, 0);
    const Answer<LoopStatus> overFile = loopStatusNamed(file, std::nullopt, 1000);

    ASSERT_TRUE(overDevice.value() && overFile.value());
    EXPECT_EQ(*overDevice.value(), (LoopStatus{sdb, {}, 512, 0}));
    EXPECT_EQ(*overFile.value(), (LoopStatus{0, {sda1, 12}, std::nullopt, 1000}));
    EXPECT_EQ(loopStatusNamed(directory, 0, 0).error(), guardError(GuardError::lostLoopFile));
}

TEST(BtrfsInfoReply, NamesTheBtrfsAsSysfsDoesAndCountsItsDevices)
{
    btrfs_ioctl_fs_info_args info{};
    for (std::size_t at = 0; at < BTRFS_FSID_SIZE; ++at) {
        info.fsid[at] = static_cast<__u8>(at * 17);
    }
    info.num_devices = 3;

    EXPECT_EQ(btrfsInfoOf(info), (BtrfsInfo{"00112233-4455-6677-8899-aabbccddeeff", 3}));
}

struct BtrfsCase : tables::Described {
    std::uint64_t devices;
    Answer<std::vector<dev_t>> listed;
    Answer<std::vector<dev_t>> expected;
};

class BtrfsDeviceList : public testing::TestWithParam<BtrfsCase> {};

TEST_P(BtrfsDeviceList, IsBelievedOnlyWhereItListsEveryDevice)
{
    const BtrfsCase& c = GetParam();

    const Answer<std::vector<dev_t>> devices = btrfsDevices({"id", c.devices}, c.listed);

    EXPECT_TRUE(devices == c.expected) << devices.error().message();
}

const Answer<std::vector<dev_t>> unlisted = Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs));

INSTANTIATE_TEST_SUITE_P(
    Lists, BtrfsDeviceList,
    testing::Values(
        BtrfsCase{{"two of two"}, 2, std::vector<dev_t>{loop0, loop1}, std::vector<dev_t>{loop0, loop1}},
        BtrfsCase{{"one of two, as where a device is missing or hidden"}, 2, std::vector<dev_t>{loop0}, unlisted},
        BtrfsCase{{"none of one"}, 1, std::vector<dev_t>{}, unlisted},
        BtrfsCase{{"no list"}, 1, Answer<std::vector<dev_t>>::none(), unlisted},
        // A device being replaced and the one replacing it are both listed.
        BtrfsCase{{"more than it counts"}, 1, std::vector<dev_t>{loop0, loop1}, std::vector<dev_t>{loop0, loop1}},
        BtrfsCase{{"a list that cannot be read"},
                  1,
                  Answer<std::vector<dev_t>>::failed(EIO),
                  Answer<std::vector<dev_t>>::failed(EIO)}));

struct MountCase : tables::Described {
    std::string table;
    std::optional<std::string> expected;
};

class MountTableReply : public testing::TestWithParam<MountCase> {};

TEST_P(MountTableReply, TellsTheTypeOfTheMountWithANumber)
{
    const MountCase& c = GetParam();

    EXPECT_EQ(mountedType(c.table, tmpfs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, MountTableReply,
    testing::Values(MountCase{{"a tmpfs"}, "36 25 0:45 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n", "tmpfs"},
                    MountCase{{"the number on the last of several lines, with no newline after it"},
                              "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:5 / /dev rw - devtmpfs udev rw\n"
                              "3 1 0:45 / /tmp rw - tmpfs tmpfs rw",
                              "tmpfs"},
                    MountCase{{"a btrfs after another mount"},
                              "1 0 0:44 / / rw - ext4 /dev/sda1 rw\n2 1 0:45 / /home rw - btrfs /dev/sdb rw\n",
                              "btrfs"},
                    MountCase{{"no optional fields"}, "36 25 0:45 / /run rw - tmpfs tmpfs rw\n", "tmpfs"},
                    MountCase{{"several optional fields"},
                              "36 25 0:45 / /run rw shared:5 master:1 propagate_from:1 - tmpfs tmpfs rw\n",
                              "tmpfs"},
                    MountCase{
                        {"the number in another field"}, "36 25 8:1 0:45 /mnt rw - ext4 /dev/sda1 rw\n", std::nullopt},
                    MountCase{{"a number that begins alike"}, "36 25 0:451 / /run rw - tmpfs tmpfs rw\n", std::nullopt},
                    MountCase{{"a line cut short before its type"}, "36 25 0:45 / /run rw -", std::nullopt},
                    MountCase{{"an empty table"}, "", std::nullopt}));

TEST(UeventReply, NamesTheNodeOnlyWhereItStaysInTheDeviceDirectory)
{
    EXPECT_EQ(nodeName("MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n"), "loop0");
    EXPECT_EQ(nodeName("DEVNAME=loop3"), "loop3");
    EXPECT_EQ(nodeName("MAJOR=7\nMYDEVNAME=loop0\n"), std::nullopt);
    for (const char* const leadsOut :
         {"DEVNAME=../img\n", "DEVNAME=mapper/x\n", "DEVNAME=.\n", "DEVNAME=..\n", "DEVNAME=\n", "MAJOR=7\n"}) {
        EXPECT_EQ(nodeName(leadsOut), std::nullopt) << leadsOut;
    }
}

TEST(NodeReply, IsTheDeviceOnlyWhereItIsABlockDeviceOfItsNumber)
{
    struct stat node {};
    node.st_mode = S_IFBLK | 0600;
    node.st_rdev = loop0;

    EXPECT_TRUE(isNodeOf(node, loop0));
    EXPECT_FALSE(isNodeOf(node, loop1));
    node.st_mode = S_IFCHR | 0600;
    EXPECT_FALSE(isNodeOf(node, loop0));
    node.st_mode = S_IFREG | 0600;
    EXPECT_FALSE(isNodeOf(node, loop0));
}

// Each errno a question may give, and what it means; anything else is a failure.
TEST(ErrorReplies, MeanNoEntryNothingAttachedOrNoTerminalOnlyWhereTheKernelSaysSo)
{
    EXPECT_TRUE(noEntryOr<int>(ENOENT) == Answer<int>::none());
    EXPECT_TRUE(noEntryOr<int>(ENOTDIR) == Answer<int>::none());
    EXPECT_TRUE(noEntryOr<int>(EACCES) == Answer<int>::failed(EACCES));
    EXPECT_TRUE(notOpenOr(EBADF) == Answer<FileStatus>::none());
    EXPECT_TRUE(notOpenOr(EIO) == Answer<FileStatus>::failed(EIO));
    EXPECT_TRUE(nothingAttachedOr(ENXIO) == Answer<Beneath>{beneath::Nothing{}});
    EXPECT_TRUE(nothingAttachedOr(ENOTTY) == Answer<Beneath>::failed(ENOTTY));
    for (const int none : {ENOTTY, EINVAL, EIO}) {
        EXPECT_TRUE(noTerminalOr(none) == Answer<dev_t>::none()) << none;
    }
    EXPECT_TRUE(noTerminalOr(EFAULT) == Answer<dev_t>::failed(EFAULT));
    for (const int none : {ENOTTY, EINVAL}) {
        EXPECT_TRUE(noMasterOr(none) == Answer<FileStatus>::none()) << none;
    }
    EXPECT_TRUE(noMasterOr(EIO) == Answer<FileStatus>::failed(EIO));
    EXPECT_TRUE(noSessionOr(ENOTTY) == Answer<bool>{false});
    EXPECT_TRUE(noSessionOr(EIO) == Answer<bool>::failed(EIO));
    for (const int shortOf : {EMFILE, ENFILE, ENOMEM}) {
        EXPECT_EQ(whyLoopFileUnopened(shortOf), std::error_code(shortOf, std::generic_category()));
    }
    for (const int lost : {ENOENT, ENOTDIR, EACCES, ELOOP, ENAMETOOLONG}) {
        EXPECT_EQ(whyLoopFileUnopened(lost), guardError(GuardError::lostLoopFile)) << lost;
    }
}

TEST(AnswerFailure, AlwaysHasAReason)
{
    const Answer<int> failed = Answer<int>::failed(std::error_code{});

    EXPECT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error(), guardError(GuardError::unexplained));
    EXPECT_EQ(Answer<int>::failed(0).error(), guardError(GuardError::unexplained));
    EXPECT_EQ(Answer<int>::failed(EIO).error(), std::error_code(EIO, std::generic_category()));
}

}  // namespace
