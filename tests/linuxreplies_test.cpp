// What the kernel's replies mean, given every reply a test can think of: none of these asks the
// kernel anything, so any user runs them.

#include "linuxreplies.h"

#include "answerprinting.h"
#include "tablerow.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <optional>
#include <string>
#include <sys/sysmacros.h>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Feeds hand-made attribute texts, stat and ioctl structures and errno values to the functions
// that interpret them, and compares the answers. Most tests lean on Answer having three states: a
// value, no entry, or a failure with a reason; telling the last two apart is much of what is
// checked. The larger groups are tables: a row struct, a parameterised fixture, a TEST_P body and
// the rows. Constants here are shared by tests further down and are initialised from top to
// bottom, so one built from another must stay below it.
const dev_t sda1 = makedev(8, 1);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t tmpfs = makedev(0, 45);
const dev_t sda = makedev(8, 0);

// An attribute as it was read: its text, no entry, or a failure.
Answer<std::string> text(std::string read)
{
    // The string converts implicitly into an Answer that holds a value. An empty attribute is
    // therefore still a value: text("") read as a device number gives untold, while missing gives
    // unshownDevice.
    return read;
}

// Stands for an attribute that is not there. Functions differ in what they make of it: none, false
// or a failure of their own.
const Answer<std::string> missing = Answer<std::string>::none();
// EIO serves throughout as the failure with no special meaning, so a row using it checks that a
// read error is passed on unchanged instead of being taken for absence.
const Answer<std::string> unreadable = Answer<std::string>::failed(EIO);

// The two overloads differ by argument: a GuardError becomes one of the program's own reasons, a
// plain int is taken as an errno. The value type can't be deduced from the argument, so callers
// spell it out.
template <typename Value>
Answer<Value> failsWith(GuardError why)
{
    return Answer<Value>::failed(guardError(why));
}

template <typename Value>
Answer<Value> failsWith(int errorNumber)
{
    return Answer<Value>::failed(errorNumber);
}

TEST(KernelTreeRoot, IsBelievedOnlyOfTheTypeExpected)
{
    constexpr FileSystemType sysfs = 0x62656572;
    constexpr FileSystemType tmpfsType = 0x01021994;

    // The type found comes first and the type wanted second. An empty error code means nothing is
    // wrong, and on a mismatch the third argument comes back as the reason, so the caller decides
    // how the failure is named.
    EXPECT_EQ(whyNotOfType(sysfs, sysfs, GuardError::notSysfs), std::error_code{});
    EXPECT_EQ(whyNotOfType(tmpfsType, sysfs, GuardError::notSysfs), guardError(GuardError::notSysfs));
}

TEST(KernelTreeAttribute, IsARegularFile)
{
    EXPECT_EQ(whyNotAnAttribute(S_IFREG), std::error_code{});
    // The list covers the other file types, symbolic links included, so accepting one more type in
    // whyNotAnAttribute fails here. The type printed after a failure tells which.
    for (const mode_t other : std::initializer_list<mode_t>{S_IFDIR, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK, S_IFLNK}) {
        EXPECT_EQ(whyNotAnAttribute(other), guardError(GuardError::notAnAttribute)) << other;
    }
}

// A mount or a rename elsewhere while a ".." was followed: asked again, but not for ever.
TEST(KernelTreePath, IsAskedAgainAfterARaceAFewTimesAndNoOtherFailure)
{
    // The limit is pinned on both sides: a count of 63 still asks again and 64 does not, so a loop
    // that counts its tries from 1 makes at most 64 of them.
    EXPECT_TRUE(asksAgain(EAGAIN, 1));
    EXPECT_TRUE(asksAgain(EAGAIN, 63));
    EXPECT_FALSE(asksAgain(EAGAIN, 64));
    // EINTR and ENOMEM are not retried either, although they may pass; they go to the caller as
    // failures even at the first try.
    for (const int other : {ENOENT, EXDEV, EINTR, ENOMEM}) {
        EXPECT_FALSE(asksAgain(other, 1)) << other;
    }
}

// What an attribute's text means, for each kind of attribute.
struct AttributeCase : tables::Described {
    // The description sits in the base class, so a row begins with its own inner braces, {"..."},
    // followed by these fields in order.
    Answer<std::string> attribute;
    Answer<dev_t> number;
    Answer<std::uint64_t> decimal;
    // What the text means as a count of 512-byte sectors, given in bytes.
    Answer<std::uint64_t> sectorBytes;
};

class AttributeReply : public testing::TestWithParam<AttributeCase> {};

TEST_P(AttributeReply, MeansANumberOnlyWhereItIsOneWhole)
{
    const AttributeCase& c = GetParam();

    // One text goes through all three readings, so a row also shows that a text valid for one is
    // refused by the others: "8:1" is a device number but neither a decimal number nor a sector
    // count.
    EXPECT_EQ(deviceNumberIn(c.attribute), c.number);
    EXPECT_EQ(numberIn(c.attribute), c.decimal);
    EXPECT_EQ(sectorsIn(c.attribute), c.sectorBytes);
}

// A text that is there but names no device is a failure, whereas one that is no decimal number is
// merely none. The rows below depend on that difference between deviceNumberIn and the other two
// readings.
const Answer<dev_t> untold = failsWith<dev_t>(GuardError::untold);
const Answer<std::uint64_t> noNumber = Answer<std::uint64_t>::none();

// "2048" gives 2048 as a number and 2048 * 512 = 1048576 as bytes. A text must be a number from
// end to end, so "8:1x" and "0x10" yield nothing instead of their leading digits. A product that
// doesn't fit in 64 bits gives none and not a wrapped size, while the plain number is still told.
// An unreadable attribute fails in all three readings.
INSTANTIATE_TEST_SUITE_P(
    Texts, AttributeReply,
    testing::Values(
        AttributeCase{{"a device's number"}, text("8:1"), sda1, noNumber, noNumber},
        AttributeCase{{"a decimal number"}, text("2048"), untold, std::uint64_t{2048}, std::uint64_t{2048 * 512}},
        AttributeCase{{"a number with no minor"}, text("8:"), untold, noNumber, noNumber},
        AttributeCase{{"a number with no major"}, text(":1"), untold, noNumber, noNumber},
        AttributeCase{{"a number with more after it"}, text("8:1x"), untold, noNumber, noNumber},
        AttributeCase{{"hexadecimal"}, text("0x10"), untold, noNumber, noNumber},
        AttributeCase{{"empty"}, text(""), untold, noNumber, noNumber},
        // 2^55 sectors are 2^64 bytes, one more than 64 bits hold.
        AttributeCase{{"more sectors than 64 bits of bytes"},
                      text("36028797018963968"),
                      untold,
                      std::uint64_t{36028797018963968},
                      noNumber},
        AttributeCase{{"missing"}, missing, failsWith<dev_t>(GuardError::unshownDevice), noNumber, noNumber},
        AttributeCase{{"unreadable"},
                      unreadable,
                      failsWith<dev_t>(EIO),
                      failsWith<std::uint64_t>(EIO),
                      failsWith<std::uint64_t>(EIO)}));

TEST(PartitionMark, MarksAPartitionWhereItIsThere)
{
    // Absence is a definite answer here, false, and not none. A failed read must stay a failure,
    // or a partition whose mark can't be read would be taken for a whole disk.
    EXPECT_EQ(isPartition(text("1")), Answer<bool>{true});
    EXPECT_EQ(isPartition(missing), Answer<bool>{false});
    EXPECT_EQ(isPartition(unreadable), failsWith<bool>(EIO));
}

struct PartitionCase : tables::Described {
    // The three attributes in the order partitionBeneath takes them: the disk's device number,
    // then start and size, both in sectors.
    Answer<std::string> disk;
    Answer<std::string> start;
    Answer<std::string> size;
    Answer<Beneath> expected;
};

class PartitionAttributes : public testing::TestWithParam<PartitionCase> {};

TEST_P(PartitionAttributes, PlaceAPartitionWithinItsDisk)
{
    const PartitionCase& c = GetParam();

    EXPECT_EQ(partitionBeneath({c.disk, c.start, c.size}), c.expected);
}

// Start 2048 and size 1000 end at sector 3048, so the range runs from byte 1048576 to 1560576, the
// end not included. Where start or size is missing or no number, the disk is still known and the
// range is left at its default. Without a disk there is nothing to lie on, so that fails, as does
// a read error in start or size.
INSTANTIATE_TEST_SUITE_P(
    Partitions, PartitionAttributes,
    testing::Values(
        PartitionCase{{"in sectors of its disk"},
                      text("8:0"),
                      text("2048"),
                      text("1000"),
                      Beneath{beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true}}},
        PartitionCase{
            {"its start not told"}, text("8:0"), missing, text("1000"), Beneath{beneath::DeviceRange{sda, {}, true}}},
        PartitionCase{{"its size no number"},
                      text("8:0"),
                      text("2048"),
                      text("0x0"),
                      Beneath{beneath::DeviceRange{sda, {}, true}}},
        PartitionCase{
            {"its disk not named"}, text("8:"), text("2048"), text("1000"), failsWith<Beneath>(GuardError::untold)},
        PartitionCase{
            {"its disk missing"}, missing, text("2048"), text("1000"), failsWith<Beneath>(GuardError::unshownDevice)},
        PartitionCase{{"its start unreadable"}, text("8:0"), unreadable, text("1000"), failsWith<Beneath>(EIO)},
        PartitionCase{{"its size unreadable"}, text("8:0"), text("2048"), unreadable, failsWith<Beneath>(EIO)}));

struct ListedCase : tables::Described {
    // One answer for each entry of the list, each being the text of that entry's device number.
    std::vector<Answer<std::string>> numbers;
    Answer<Beneath> beneathADisk;
};

class ListedDevices : public testing::TestWithParam<ListedCase> {};

TEST_P(ListedDevices, LieBeneathAWholeDiskWhole)
{
    const ListedCase& c = GetParam();

    // Two steps are checked together: listedDevices turns many answers into one answer holding a
    // list, and wholeDisksBeneath turns that into what lies beneath.
    EXPECT_EQ(wholeDisksBeneath(listedDevices(c.numbers)), c.beneathADisk);
}

// An empty list is a real answer, the bottom, since a device with nothing under it rests on no
// other. The order of the list is kept, 8:16 before 8:0. One bad entry fails the whole list with
// that entry's reason, because a shortened list would hide a device.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListedDevices,
    testing::Values(ListedCase{{"none, the bottom"}, {}, Beneath{beneath::Bottom{}}},
                    ListedCase{{"two"}, {text("8:16"), text("8:0")}, Beneath{beneath::WholeDevices{{sdb, sda}}}},
                    ListedCase{{"one whose number is no number"},
                               {text("8:16"), text("sdb")},
                               failsWith<Beneath>(GuardError::untold)},
                    // As a link that leads nowhere shows none.
                    ListedCase{{"one that shows no number"},
                               {text("8:16"), missing},
                               failsWith<Beneath>(GuardError::unshownDevice)},
                    ListedCase{{"one unreadable"}, {unreadable, text("8:0")}, failsWith<Beneath>(EIO)}));

TEST(WholeDisks, PassOnAListThatCannotBeReadAndCannotBeToldWithoutOne)
{
    // No list at all differs from an empty one: the empty list means the bottom, while a missing
    // list is a failure, so that not knowing is never taken for having nothing beneath.
    EXPECT_EQ(wholeDisksBeneath(failsWith<std::vector<dev_t>>(EIO)), failsWith<Beneath>(EIO));
    EXPECT_EQ(wholeDisksBeneath(Answer<std::vector<dev_t>>::none()), failsWith<Beneath>(GuardError::unshownDevice));
}

// Where dev/block's entry for a device shows no number, the entry itself is asked.
struct ListingCase : tables::Described {
    Answer<std::string> number;
    // What asking for the entry itself gives.
    Answer<bool> entry;  // asked where number is missing
    Answer<bool> listed;
};

class DeviceListing : public testing::TestWithParam<ListingCase> {};

TEST_P(DeviceListing, IsTrueOnlyWhereTheEntryShowsTheNumberAsked)
{
    const ListingCase& c = GetParam();

    // The order matters: the number is judged first, and the entry is consulted if that judgement
    // has no entry. isListedBy settles matches, mismatches and read failures by itself.
    Answer<bool> listed = isListedBy(sda1, c.number);
    if (listed.hasNoEntry()) {
        listed = isListedWithoutNumber(c.entry);
    }

    EXPECT_EQ(listed, c.listed);
}

// Marks rows in which the entry must not matter. Should isListedBy wrongly report no entry there,
// this failure would come through and the row would not match.
const Answer<bool> unasked = failsWith<bool>(GuardError::unexplained);

// The device asked about is always 8:1. Number and entry both missing mean not listed, which is
// none. An entry that exists without showing a number is a failure, since the device is there but
// can't be confirmed. Another device's number is a failure too, and not a plain false.
INSTANTIATE_TEST_SUITE_P(
    Entries, DeviceListing,
    testing::Values(ListingCase{{"the number asked"}, text("8:1"), unasked, true},
                    ListingCase{{"another number, as a link swapped on a cover shows"},
                                text("7:3"),
                                unasked,
                                failsWith<bool>(GuardError::otherDevice)},
                    ListingCase{{"no number"}, text("eight:one"), unasked, failsWith<bool>(GuardError::untold)},
                    ListingCase{{"no entry at all"}, missing, Answer<bool>::none(), Answer<bool>::none()},
                    // A link that leads nowhere, as into a directory hidden since.
                    ListingCase{
                        {"an entry without a number"}, missing, true, failsWith<bool>(GuardError::unshownDevice)},
                    ListingCase{{"an entry that cannot be asked"}, missing, failsWith<bool>(EIO), failsWith<bool>(EIO)},
                    ListingCase{{"a number that cannot be read"}, unreadable, unasked, failsWith<bool>(EIO)}));

TEST(UnlistedDevice, HasNoEntryOnlyWhereSysfsListsOtherDevices)
{
    // One listed device is proof that the listing works, so the absence of the device asked about
    // can be believed. An empty or missing listing proves nothing and is reported as noSysfs; a
    // read error keeps its own reason.
    EXPECT_EQ(unlistedDevice(std::vector<std::string>{"8:0"}), Answer<Beneath>::none());
    EXPECT_EQ(unlistedDevice(std::vector<std::string>{}), failsWith<Beneath>(GuardError::noSysfs));
    EXPECT_EQ(unlistedDevice(Answer<std::vector<std::string>>::none()), failsWith<Beneath>(GuardError::noSysfs));
    EXPECT_EQ(unlistedDevice(Answer<std::vector<std::string>>::failed(EIO)), failsWith<Beneath>(EIO));
}

TEST(DeviceNumbers, AreWrittenAsSysfsWritesThem)
{
    // A minor this large doesn't fit in 8 or 16 bits, so the text is right only if the number is
    // taken apart at full width.
    EXPECT_EQ(numbersOf(makedev(259, 65536)), "259:65536");
    // 0:45 counts as anonymous because its major is 0, which Linux uses for file systems without a
    // block device of their own.
    EXPECT_TRUE(isAnonymous(tmpfs));
    EXPECT_FALSE(isAnonymous(sda1));
    EXPECT_TRUE(isLoopDriversDevice(loop1));
    EXPECT_FALSE(isLoopDriversDevice(sda));
}

// Only the loop driver's devices are asked as loop devices: a disk of another driver whose minor
// is the loop major is not one.
TEST(DeviceKinds, AreToldByTheMajorAndThePartitionMark)
{
    // The partition mark outweighs the major: 7:1 is a loop device without the mark and a
    // partition with it. Testing the major first would have partitions of loop devices asked as
    // loop devices.
    EXPECT_EQ(kindOf(loop1, false), DeviceKind::loopDevice);
    EXPECT_EQ(kindOf(loop1, true), DeviceKind::partition);
    EXPECT_EQ(kindOf(makedev(8, 7), false), DeviceKind::disk);
    EXPECT_EQ(kindOf(makedev(259, 7), true), DeviceKind::partition);
    EXPECT_EQ(kindOf(makedev(253, 0), false), DeviceKind::disk);
}

TEST(DescriptorReply, IsWritableWhereItsFlagsOpenItForWriting)
{
    struct stat info {};
    // The permission bits are there to be dropped: the expected status holds S_IFREG alone. They
    // also grant the owner writing, yet the read-only rows expect false, since writability comes
    // from the open flags and not from the mode.
    info.st_mode = S_IFREG | 0644;
    info.st_dev = sda1;
    info.st_ino = 12;

    // The access mode is a small number within the flags, not one bit for each right: O_RDONLY is
    // 0, O_WRONLY 1 and O_RDWR 2. Added flags such as O_APPEND and O_NONBLOCK must not disturb the
    // result.
    for (const auto& [flags, writable] : {std::pair{O_RDONLY, false}, std::pair{O_WRONLY | O_APPEND, true},
                                          std::pair{O_RDWR, true}, std::pair{O_RDONLY | O_NONBLOCK, false}}) {
        EXPECT_EQ(statusOf(info, flags), (FileStatus{S_IFREG, {sda1, 12}, 0, writable})) << flags;
    }
}

TEST(LoopStatusReply, NamesTheFileItLiesOverAndWhereItsWindowLies)
{
    // Value-initialised, so fields not set below are zero; lo_rdevice being zero is what makes
    // this a loop device over a regular file.
    loop_info64 overFile{};
    overFile.lo_device = sda1;
    overFile.lo_inode = 12;
    overFile.lo_offset = 512;
    overFile.lo_sizelimit = 1000;
    // Differs from the first in lo_rdevice alone, so the device reported can have come from no
    // other field.
    loop_info64 overDevice = overFile;
    overDevice.lo_rdevice = sdb;

    // The fields of LoopStatus are the device lain over, 0 for a file; the file's identity as
    // device and inode; the offset; and the size limit, the last two in bytes.
    EXPECT_EQ(loopStatusOf(overFile), (LoopStatus{0, {sda1, 12}, 512, 1000}));
    EXPECT_EQ(loopStatusOf(overDevice).device, sdb);
}

struct WindowCase : tables::Described {
    LoopStatus status;
    // The size the loop device shows, in bytes, or nothing where it isn't told. Where it is known
    // it decides the window's length and the limit is not used.
    std::optional<std::uint64_t> shownBytes;
    Range expected;
};

class LoopWindow : public testing::TestWithParam<WindowCase> {};

TEST_P(LoopWindow, StartsAtTheOffsetAndShowsWhatItsSizeSays)
{
    const WindowCase& c = GetParam();

    EXPECT_EQ(loopBytes(c.status, c.shownBytes), c.expected);
}

// Offset 512 with 2048 bytes shown ends at 2560. Without a shown size the limit stands in, 512 +
// 1000 = 1512, and a zero limit leaves the end open. Without an offset neither size nor limit
// helps, so the result is the default Range. A start 10 below the bound with 100 bytes would run
// past it, so the end is held at the bound instead of wrapping round to a small number.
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
    // Start and length in bytes: 1024 + 2048 = 3072. Unlike a loop window, a known start with an
    // unknown length isn't kept as an open-ended range; either one missing gives the default
    // Range.
    EXPECT_EQ(windowBytes(1024, 2048), (Range{1024, 3072}));
    EXPECT_EQ(windowBytes(std::nullopt, 2048), Range{});
    EXPECT_EQ(windowBytes(1024, std::nullopt), Range{});
}

struct NamedFileCase : tables::Described {
    mode_t type;
    // Offset and limit as attribute texts. They are taken as bytes: "512" becomes 512 and is not
    // multiplied by the sector size.
    Answer<std::string> offset;
    Answer<std::string> limit;
    Answer<LoopStatus> expected;
};

class LoopNamedFileReply : public testing::TestWithParam<NamedFileCase> {};

// What the name leads to: inode 12 of sda1, or the node of sdb.
TEST_P(LoopNamedFileReply, TakesABlockDeviceByItsNumberAndAFileByItsIdentityAndNothingElse)
{
    const NamedFileCase& c = GetParam();
    struct stat behind {};
    behind.st_mode = c.type | 0600;
    // For a block device this is the file system its node lies on, deliberately not sdb. The
    // expected status has an empty file identity, so using st_dev or the inode for a device would
    // show.
    behind.st_dev = S_ISBLK(c.type) ? makedev(0, 5) : sda1;
    behind.st_ino = 12;
    // Non-zero for block devices alone, as the number a node stands for has no meaning for a
    // regular file.
    behind.st_rdev = S_ISBLK(c.type) ? sdb : 0;

    EXPECT_EQ(loopStatusNamed(behind, c.offset, c.limit), c.expected);
}

const Answer<LoopStatus> lostFile = failsWith<LoopStatus>(GuardError::lostLoopFile);

// A missing offset stays unknown, nullopt, because assuming 0 would place the window wrongly. A
// missing limit becomes 0, which means no limit. Read errors in either one fail the whole answer.
INSTANTIATE_TEST_SUITE_P(
    Names, LoopNamedFileReply,
    testing::Values(
        // A loop device over another, known only through sysfs, lies over that device.
        NamedFileCase{{"a block device"}, S_IFBLK, text("512"), text("0"), LoopStatus{sdb, {}, 512, 0}},
        NamedFileCase{{"a regular file"}, S_IFREG, text("0"), text("1000"), LoopStatus{0, {sda1, 12}, 0, 1000}},
        NamedFileCase{{"a regular file with no offset told"},
                      S_IFREG,
                      missing,
                      missing,
                      LoopStatus{0, {sda1, 12}, std::nullopt, 0}},
        // Nothing but a file or a device is attached: a name that leads to a directory moved.
        NamedFileCase{{"a directory"}, S_IFDIR, text("0"), text("0"), lostFile},
        NamedFileCase{{"a FIFO"}, S_IFIFO, text("0"), text("0"), lostFile},
        NamedFileCase{{"an offset that cannot be read"}, S_IFREG, unreadable, text("0"), failsWith<LoopStatus>(EIO)},
        NamedFileCase{{"a limit that cannot be read"}, S_IFREG, text("0"), unreadable, failsWith<LoopStatus>(EIO)}));

struct LoopBeneathCase : tables::Described {
    LoopStatus status;
    // The loop device's size attribute, counted in sectors of 512 bytes, while the status holds
    // bytes.
    Answer<std::string> size;
    // The devices the backing file's file system lies on. In the block device row it is filled in
    // but leaves no trace in the expected answer.
    Answer<std::vector<dev_t>> fileSystemDevices;
    Answer<Beneath> expected;
};

class LoopStatusBeneath : public testing::TestWithParam<LoopBeneathCase> {};

TEST_P(LoopStatusBeneath, IsAWindowOfWhatItLiesOver)
{
    const LoopBeneathCase& c = GetParam();

    EXPECT_EQ(loopBeneath(c.status, c.size, c.fileSystemDevices), c.expected);
}

// Used both as an input and as the expected part of a FileRange, which carries this answer as it
// was given.
const Answer<std::vector<dev_t>> onSda1 = std::vector<dev_t>{sda1};

// Size "2" is 1024 bytes, so offset 1024 ends at 2048 and offset 512 at 1536. A failure to tell
// the file system's devices doesn't fail the answer: file and range are known, and the failure is
// kept inside the FileRange. A missing size falls back on the limit, 512 + 1000 = 1512, but an
// unreadable size fails the whole.
INSTANTIATE_TEST_SUITE_P(
    OwnAnswers, LoopStatusBeneath,
    testing::Values(LoopBeneathCase{{"a block device, as its own answer tells"},
                                    LoopStatus{sdb, {}, 1024, 0},
                                    text("2"),
                                    onSda1,
                                    Beneath{beneath::DeviceRange{sdb, Range{1024, 2048}, false}}},
                    LoopBeneathCase{{"a file, on the devices its file system lies on"},
                                    LoopStatus{0, {sda1, 12}, 512, 0},
                                    text("2"),
                                    onSda1,
                                    Beneath{beneath::FileRange{{sda1, 12}, Range{512, 1536}, onSda1}}},
                    LoopBeneathCase{
                        {"a file whose file system cannot be told"},
                        LoopStatus{0, {tmpfs, 12}, 0, 0},
                        text("2"),
                        failsWith<std::vector<dev_t>>(GuardError::lostLoopFile),
                        Beneath{beneath::FileRange{
                            {tmpfs, 12}, Range{0, 1024}, failsWith<std::vector<dev_t>>(GuardError::lostLoopFile)}}},
                    LoopBeneathCase{{"a file of no known size, limited"},
                                    LoopStatus{0, {sda1, 12}, 512, 1000},
                                    missing,
                                    onSda1,
                                    Beneath{beneath::FileRange{{sda1, 12}, Range{512, 1512}, onSda1}}},
                    LoopBeneathCase{{"a size that cannot be read"},
                                    LoopStatus{0, {sda1, 12}, 512, 0},
                                    unreadable,
                                    onSda1,
                                    failsWith<Beneath>(EIO)}));

TEST(BtrfsInfoReply, NamesTheBtrfsAsSysfsDoesAndCountsItsDevices)
{
    // No byte has two equal digits, so that digits written the wrong way round show.
    constexpr std::array<__u8, BTRFS_FSID_SIZE> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                   0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
    btrfs_ioctl_fs_info_args info{};
    std::copy(id.begin(), id.end(), std::begin(info.fsid));
    info.num_devices = 3;

    // The 16 bytes are written in order as lower-case hexadecimal, in groups of 4, 2, 2, 2 and 6
    // bytes. The text must match the name sysfs uses, so a change in case or in the dashes
    // matters.
    EXPECT_EQ(btrfsInfoOf(info), (BtrfsInfo{"01234567-89ab-cdef-1032-547698badcfe", 3}));
}

struct BtrfsCase : tables::Described {
    // How many devices the btrfs itself says it has, against which the list is measured.
    std::uint64_t devices;
    Answer<std::vector<dev_t>> listed;
    Answer<std::vector<dev_t>> expected;
};

class BtrfsDeviceList : public testing::TestWithParam<BtrfsCase> {};

TEST_P(BtrfsDeviceList, IsBelievedOnlyWhereItListsEveryDevice)
{
    const BtrfsCase& c = GetParam();

    const Answer<std::vector<dev_t>> devices = btrfsDevices({"id", c.devices}, c.listed);

    // A mismatch prints the reason carried by the answer that was got.
    EXPECT_TRUE(devices == c.expected) << devices.error().message();
}

const Answer<std::vector<dev_t>> unlisted = Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs));

// The list must be at least as long as the count. One of two, or none of one, is refused because a
// device would go unnoticed; two where one is counted is accepted whole. A missing list is refused
// like a short one, but a list that can't be read keeps its own error.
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
    Answer<std::string> expected;
};

class MountTableReply : public testing::TestWithParam<MountCase> {};

TEST_P(MountTableReply, TellsTheTypeOfTheMountWithANumber)
{
    const MountCase& c = GetParam();

    // The number sought is 0:45 in every row, so the rows vary in the table's text alone.
    EXPECT_EQ(mountedType(text(c.table), tmpfs), c.expected);
}

// The parameterised tests of the same name run under the prefix Tables/, so this plain test forms
// a separate suite, and a filter for one doesn't pick up the other.
TEST(MountTableReply, CannotBeReadWhereItIsNoFileOrTooLongAndPassesOnOtherReasons)
{
    const Answer<std::string> unreadableTable = failsWith<std::string>(GuardError::unreadableMountTable);

    // These two reasons speak of attributes, which a mount table is not, so both are turned into
    // unreadableMountTable. Other failures keep their reason, and a missing table stays none so
    // that the next source can be tried.
    EXPECT_EQ(mountedType(failsWith<std::string>(GuardError::notAnAttribute), tmpfs), unreadableTable);
    EXPECT_EQ(mountedType(failsWith<std::string>(GuardError::endlessAttribute), tmpfs), unreadableTable);
    EXPECT_EQ(mountedType(unreadable, tmpfs), failsWith<std::string>(EIO));
    EXPECT_EQ(mountedType(failsWith<std::string>(GuardError::foreignMountTable), tmpfs),
              failsWith<std::string>(GuardError::foreignMountTable));
    EXPECT_EQ(mountedType(missing, tmpfs), Answer<std::string>::none());
}

// Which devices a loop device's file lies on, told without asking the file where that can be.
TEST(LoopFileSystemRoad, TellsTheDevicesByTheNumberThenTheMountTableThenTheFile)
{
    // An empty list is a finished answer: the file lies on no device. It must not be confused with
    // askTheFile below, which has no value and means that this step can't tell.
    const Answer<std::vector<dev_t>> none = std::vector<dev_t>{};
    const Answer<std::vector<dev_t>> askTheFile = Answer<std::vector<dev_t>>::none();

    // A number that isn't anonymous names the device itself, so the search ends there. 0:45 is
    // anonymous and leaves the question to the mount table.
    EXPECT_EQ(devicesOfItsNumber(sda1), onSda1);
    EXPECT_EQ(devicesOfItsNumber(tmpfs), askTheFile);
    // A tmpfs settles the matter with no devices. A btrfs can't be settled by its type, since it
    // may span several devices, and a number not found in the table also leads on to the file.
    EXPECT_EQ(devicesByMountedType(text("tmpfs")), none);
    EXPECT_EQ(devicesByMountedType(text("btrfs")), askTheFile);
    EXPECT_EQ(devicesByMountedType(missing), askTheFile);
    EXPECT_EQ(devicesByMountedType(failsWith<std::string>(GuardError::foreignMountTable)),
              failsWith<std::vector<dev_t>>(GuardError::foreignMountTable));
    // The last step turns on whether the file system answered as a btrfs. If it did not, the file
    // lies on no device; if it did, its devices still have to be found; and an error is passed on,
    // ENOTTY included.
    EXPECT_EQ(devicesOfAnonymous(Answer<BtrfsInfo>::none()), none);
    EXPECT_EQ(devicesOfAnonymous(BtrfsInfo{"id", 1}), askTheFile);
    EXPECT_EQ(devicesOfAnonymous(Answer<BtrfsInfo>::failed(ENOTTY)), failsWith<std::vector<dev_t>>(ENOTTY));
    EXPECT_TRUE(isBtrfs(0x9123683E));
    EXPECT_FALSE(isBtrfs(0x01021994));
}

// The number is looked for in the third field alone and compared whole, so 0:45 in the fourth
// field and 0:451 in the third don't match. The type is the field after the lone dash, because the
// number of optional fields before it varies from none to several. A line that ends at the dash
// gives none, and a last line without a newline still counts.
INSTANTIATE_TEST_SUITE_P(
    Tables, MountTableReply,
    testing::Values(
        MountCase{{"a tmpfs"}, "36 25 0:45 / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n", text("tmpfs")},
        MountCase{{"the number on the last of several lines, with no newline after it"},
                  "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 0:5 / /dev rw - devtmpfs udev rw\n"
                  "3 1 0:45 / /tmp rw - tmpfs tmpfs rw",
                  text("tmpfs")},
        MountCase{{"a btrfs after another mount"},
                  "1 0 0:44 / / rw - ext4 /dev/sda1 rw\n2 1 0:45 / /home rw - btrfs /dev/sdb rw\n",
                  text("btrfs")},
        MountCase{{"no optional fields"}, "36 25 0:45 / /run rw - tmpfs tmpfs rw\n", text("tmpfs")},
        MountCase{{"several optional fields"},
                  "36 25 0:45 / /run rw shared:5 master:1 propagate_from:1 - tmpfs tmpfs rw\n",
                  text("tmpfs")},
        MountCase{{"the number in another field"},
                  "36 25 8:1 0:45 /mnt rw - ext4 /dev/sda1 rw\n",
                  Answer<std::string>::none()},
        MountCase{
            {"a number that begins alike"}, "36 25 0:451 / /run rw - tmpfs tmpfs rw\n", Answer<std::string>::none()},
        MountCase{{"a line cut short before its type"}, "36 25 0:45 / /run rw -", Answer<std::string>::none()},
        MountCase{{"an empty table"}, "", Answer<std::string>::none()}));

TEST(UeventReply, NamesTheNodeOnlyWhereItStaysInTheDeviceDirectory)
{
    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n")), text("loop0"));
    // Lines may come in any order and the last may lack its newline. MAJOR and MINOR decide whose
    // uevent this is; the name isn't compared with them, so loop3 is returned for 7:0.
    EXPECT_EQ(nodeNameOf(loop0, text("DEVNAME=loop3\nMINOR=0\nMAJOR=7")), text("loop3"));
    // The key must match from the start of its line, or MYDEVNAME would pass for DEVNAME.
    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=7\nMINOR=0\nMYDEVNAME=loop0\n")), missing);
    // The name must be a single component: slashes, "." and ".." are refused, as is an empty name.
    // Even mapper/x, which goes down and not up, is refused. All of them give none, the same as
    // having no DEVNAME.
    for (const char* const leadsOut :
         {"DEVNAME=../img\n", "DEVNAME=mapper/x\n", "DEVNAME=.\n", "DEVNAME=..\n", "DEVNAME=\n", "DEVTYPE=disk\n"}) {
        EXPECT_EQ(nodeNameOf(loop0, text(std::string{"MAJOR=7\nMINOR=0\n"} + leadsOut)), missing) << leadsOut;
    }
    EXPECT_EQ(nodeNameOf(loop0, unreadable), failsWith<std::string>(EIO));
}

// Every block device's uevent tells its numbers: one that tells another's is another device's,
// as where the entry asked was swapped for another on a cover.
TEST(UeventReply, IsBelievedOnlyWhereItTellsTheNumbersAsked)
{
    // Numbers that are absent and numbers that differ are kept apart as reasons: absent ones leave
    // the device unconfirmed, differing ones belong to another device.
    const Answer<std::string> unshown = failsWith<std::string>(GuardError::unshownDevice);
    const Answer<std::string> another = failsWith<std::string>(GuardError::otherDevice);

    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=7\nMINOR=1\nDEVNAME=loop1\n")), another);
    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=8\nMINOR=0\nDEVNAME=sda\n")), another);
    // A minor that isn't wholly a number counts as another device's; its leading zeros are not
    // read as 0.
    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=7\nMINOR=00x\nDEVNAME=loop0\n")), another);
    EXPECT_EQ(nodeNameOf(loop0, text("MINOR=0\nDEVNAME=loop0\n")), unshown);
    EXPECT_EQ(nodeNameOf(loop0, text("MAJOR=7\nDEVNAME=loop0\n")), unshown);
    // Here a missing uevent is a failure, whereas a uevent with the right numbers but no usable
    // name is none.
    EXPECT_EQ(nodeNameOf(loop0, missing), unshown);
}

TEST(BackingFileReply, NamesTheLoopsFileUnlessItWasDeletedWhereTheNameStandsIn)
{
    const Answer<std::string> lost = failsWith<std::string>(GuardError::lostLoopFile);

    EXPECT_EQ(loopFileName(text("/srv/disk.img")), text("/srv/disk.img"));
    // The mark stripped, the path leads to the file that now stands there, not the one attached.
    EXPECT_EQ(loopFileName(text("/srv/disk.img (deleted)")), lost);
    // No name stays no entry at this point, as a loop device may have nothing attached.
    // nameOfAttachedFile makes the same input a failure.
    EXPECT_EQ(loopFileName(missing), missing);
    EXPECT_EQ(loopFileName(unreadable), failsWith<std::string>(EIO));
}

// The loop device told the file it lies over by its identity, against which the name is held:
// a live file whose own name ends in the mark is that file.
TEST(BackingFileReply, TakesTheNameOfAnAttachedFileAsItIs)
{
    EXPECT_EQ(nameOfAttachedFile(text("/srv/disk.img")), text("/srv/disk.img"));
    EXPECT_EQ(nameOfAttachedFile(text("/srv/disk.img (deleted)")), text("/srv/disk.img (deleted)"));
    // The loop device said it is attached, so a missing name is a file that cannot be found.
    EXPECT_EQ(nameOfAttachedFile(missing), failsWith<std::string>(GuardError::lostLoopFile));
    EXPECT_EQ(nameOfAttachedFile(unreadable), failsWith<std::string>(EIO));
}

TEST(BackingFileReply, IsTheLoopsFileOnlyByItsIdentity)
{
    struct stat reached {};
    reached.st_dev = tmpfs;
    reached.st_ino = 12;

    EXPECT_EQ(whyNotTheLoopsFile(reached, {tmpfs, 12}), std::error_code{});
    // Device and inode must both agree. Inode numbers are unique only within one file system, so
    // inode 12 on sda1 is a different file from inode 12 on the tmpfs.
    EXPECT_EQ(whyNotTheLoopsFile(reached, {tmpfs, 13}), guardError(GuardError::lostLoopFile));
    EXPECT_EQ(whyNotTheLoopsFile(reached, {sda1, 12}), guardError(GuardError::lostLoopFile));
    EXPECT_EQ(identityOf(reached), (FileIdentity{tmpfs, 12}));
}

TEST(NodeReply, IsTheDeviceOnlyWhereItIsABlockDeviceOfItsNumber)
{
    struct stat node {};
    node.st_mode = S_IFBLK | 0600;
    // st_rdev is the device the node stands for; st_dev, where the node itself is stored, is left
    // at zero and must play no part.
    node.st_rdev = loop0;

    EXPECT_TRUE(isNodeOf(node, loop0));
    EXPECT_FALSE(isNodeOf(node, loop1));
    // The number stays 7:0 while the type changes. Character and block devices have separate
    // number spaces, so equal numbers don't make them the same device.
    node.st_mode = S_IFCHR | 0600;
    EXPECT_FALSE(isNodeOf(node, loop0));
    node.st_mode = S_IFREG | 0600;
    EXPECT_FALSE(isNodeOf(node, loop0));
}

// Each errno a question may give, and what it means, as a reason or an answer's text; every
// other errno is that failure.
struct ErrorCase : tables::Described {
    // Gives a text whatever the type of the answer behind it, which lets functions with different
    // value types share one table.
    std::function<std::string(int)> meaning;
    int errorNumber;
    std::string expected;
};

template <typename Value>
std::string shown(const Answer<Value>& answer)
{
    if (answer.hasValue()) {
        return "a value";
    }
    // An empty error code is read as no entry. That holds because a failure always has a reason,
    // which AnswerFailure.AlwaysHasAReason checks further down.
    return answer.error() ? answer.error().message() : "no entry";
}

class ErrorReplies : public testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorReplies, MeanWhatTheKernelSaysByThem)
{
    const ErrorCase& c = GetParam();

    EXPECT_EQ(c.meaning(c.errorNumber), c.expected);
}

std::error_code systems(int errorNumber)
{
    // The generic category gives the C library's message for an errno, so rows that expect a plain
    // failure compare with that library's English wording.
    return {errorNumber, std::generic_category()};
}

std::string treePathMeaning(int errorNumber)
{
    // The second argument is the reason to give when the path crosses into another mount, EXDEV;
    // other errors don't use it. The int is a mere placeholder, since no value is ever produced.
    return shown(noEntryOrCoveredOr<int>(systems(errorNumber), GuardError::coveredSysfs));
}

std::string treeRootMeaning(int errorNumber)
{
    return shown(notOfTypeOr<int>(systems(errorNumber), GuardError::notSysfs));
}

std::string notOpenMeaning(int errorNumber)
{
    return shown(notOpenOr(systems(errorNumber)));
}

std::string nothingAttachedMeaning(int errorNumber)
{
    const Answer<Beneath> answer = nothingAttachedOr(systems(errorNumber));
    // The bottom is a value, which shown would print as "a value" like any other, so it is
    // recognised first and given a text of its own.
    return answer == Answer<Beneath>{beneath::Bottom{}} ? "the bottom" : shown(answer);
}

std::string noTerminalMeaning(int errorNumber)
{
    return shown(noTerminalOr(systems(errorNumber)));
}

std::string noMasterMeaning(int errorNumber)
{
    // Stricter than noTerminalOr: ENOTTY and EINVAL mean none for both, but EIO means a hung-up
    // terminal there and a failure here.
    return shown(noMasterOr(systems(errorNumber)));
}

std::string noSessionMeaning(int errorNumber)
{
    const Answer<bool> answer = noSessionOr(systems(errorNumber));
    // False is a value, so it is named before shown could reduce it to "a value".
    return answer == Answer<bool>{false} ? "no session's" : shown(answer);
}

std::string loopFileMeaning(int errorNumber)
{
    return shown(lostLoopFileOr<int>(systems(errorNumber)));
}

std::string loopNodeMeaning(int errorNumber)
{
    const Answer<int> answer = noNodeOr<int>(systems(errorNumber));
    // No entry gets its own text here because it means that the backing file's name is used in
    // place of the node, and not that the search is over.
    return answer.hasNoEntry() ? "the name stands in" : shown(answer);
}

const std::string lostMessage = "The file behind a loop device cannot be found";

// The same errno can mean different things by question: ENXIO is the bottom for a status request
// and a reason to use the name for a node. Running short of descriptors or memory stays a failure
// for both file and node, since it says nothing about whether either exists. For the file, ENOENT
// and ENOTDIR mean lost; for the node, refusals such as EACCES and EPERM also fall back on the
// name.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorReplies,
    testing::Values(
        ErrorCase{{"a missing attribute"}, treePathMeaning, ENOENT, "no entry"},
        ErrorCase{{"a file on the way to an attribute"}, treePathMeaning, ENOTDIR, "no entry"},
        ErrorCase{{"an attribute this user may not read"}, treePathMeaning, EACCES, "Permission denied"},
        ErrorCase{{"a path that crosses into another mount"},
                  treePathMeaning,
                  EXDEV,
                  "A part of sysfs is covered by another mount"},
        ErrorCase{{"a path on a kernel without openat2"},
                  treePathMeaning,
                  ENOSYS,
                  "This kernel cannot resolve a path within one mount"},
        ErrorCase{{"a path with a link of proc's"}, treePathMeaning, ELOOP, "Too many levels of symbolic links"},
        ErrorCase{{"no tree at the root"}, treeRootMeaning, ENOENT, "What is read as sysfs is not sysfs"},
        ErrorCase{{"a file at the root"}, treeRootMeaning, ENOTDIR, "What is read as sysfs is not sysfs"},
        ErrorCase{{"a root this user may not reach"}, treeRootMeaning, EACCES, "Permission denied"},
        ErrorCase{{"a closed descriptor"}, notOpenMeaning, EBADF, "no entry"},
        ErrorCase{{"a descriptor that cannot be asked"}, notOpenMeaning, EIO, "Input/output error"},
        ErrorCase{{"a loop device with nothing attached"}, nothingAttachedMeaning, ENXIO, "the bottom"},
        ErrorCase{
            {"a loop device that is no loop device"}, nothingAttachedMeaning, ENOTTY, "Inappropriate ioctl for device"},
        ErrorCase{{"a console with no terminal"}, noTerminalMeaning, ENOTTY, "no entry"},
        ErrorCase{{"a console asked of something else"}, noTerminalMeaning, EINVAL, "no entry"},
        ErrorCase{{"a console whose terminal was hung up"}, noTerminalMeaning, EIO, "no entry"},
        ErrorCase{{"a console that cannot be asked"}, noTerminalMeaning, EFAULT, "Bad address"},
        ErrorCase{{"no master"}, noMasterMeaning, ENOTTY, "no entry"},
        ErrorCase{{"no master, asked otherwise"}, noMasterMeaning, EINVAL, "no entry"},
        ErrorCase{{"a master that cannot be asked"}, noMasterMeaning, EIO, "Input/output error"},
        ErrorCase{{"a master whose other side is no session's terminal"}, noSessionMeaning, ENOTTY, "no session's"},
        ErrorCase{{"a master whose session cannot be asked"}, noSessionMeaning, EIO, "Input/output error"},
        ErrorCase{{"a loop device's file by a name that leads nowhere"}, loopFileMeaning, ENOENT, lostMessage},
        ErrorCase{{"a loop device's file by a name through a file"}, loopFileMeaning, ENOTDIR, lostMessage},
        // The file is there: this user may not reach it.
        ErrorCase{{"a loop device's file this user may not reach"}, loopFileMeaning, EACCES, "Permission denied"},
        ErrorCase{
            {"a loop device's file by a name that loops"}, loopFileMeaning, ELOOP, "Too many levels of symbolic links"},
        ErrorCase{{"a loop device's file, short of descriptors"}, loopFileMeaning, EMFILE, "Too many open files"},
        ErrorCase{{"a loop device's file, short of memory"}, loopFileMeaning, ENOMEM, "Cannot allocate memory"},
        ErrorCase{{"a loop device's file, short of descriptors on the system"},
                  loopFileMeaning,
                  ENFILE,
                  "Too many open files in system"},
        ErrorCase{{"a loop device's file by a name too long"}, loopFileMeaning, ENAMETOOLONG, "File name too long"},
        ErrorCase{{"no loop node"}, loopNodeMeaning, ENOENT, "the name stands in"},
        ErrorCase{{"a loop node this user may not open"}, loopNodeMeaning, EACCES, "the name stands in"},
        ErrorCase{{"a loop node refused to this user"}, loopNodeMeaning, EPERM, "the name stands in"},
        ErrorCase{{"a loop node with no driver"}, loopNodeMeaning, ENXIO, "the name stands in"},
        ErrorCase{{"a loop node, short of descriptors"}, loopNodeMeaning, EMFILE, "Too many open files"},
        ErrorCase{{"a loop node, short of descriptors on the system"},
                  loopNodeMeaning,
                  ENFILE,
                  "Too many open files in system"},
        ErrorCase{{"a loop node, short of memory"}, loopNodeMeaning, ENOMEM, "Cannot allocate memory"},
        ErrorCase{{"a loop node through a file"}, loopNodeMeaning, ENOTDIR, "the name stands in"},
        ErrorCase{{"a loop node of no device"}, loopNodeMeaning, ENODEV, "the name stands in"},
        ErrorCase{{"a loop node that cannot be read"}, loopNodeMeaning, EIO, "Input/output error"}));

TEST(AnswerFailure, AlwaysHasAReason)
{
    // An empty error code or errno 0 would make a failure look like no entry, so both are replaced
    // by unexplained.
    const Answer<int> failed = Answer<int>::failed(std::error_code{});

    EXPECT_FALSE(failed.hasValue());
    EXPECT_EQ(failed.error(), guardError(GuardError::unexplained));
    EXPECT_EQ(Answer<int>::failed(0).error(), guardError(GuardError::unexplained));
    EXPECT_EQ(Answer<int>::failed(EIO).error(), std::error_code(EIO, std::generic_category()));
}

// The innermost question names its layer: an outer one names its own only where none is named.
TEST(AnswerFailure, KeepsTheFirstLayerItIsSaidToConcern)
{
    // A concern pairs a device with a file name. The two here share loop0 and differ in the name,
    // so the comparisons below show which was kept.
    const Concern file{loop0, "/srv/disk.img"};
    const Concern device{loop0, ""};

    // The failure has no concern yet, so the outer one is taken; in the next case the inner one is
    // already set and stays.
    EXPECT_EQ(Answer<int>::failed(EIO).concerning(device).concern(), device);
    EXPECT_EQ(Answer<int>::failed(systems(EIO), file).concerning(device).concern(), file);
    // Passing a failure on as an answer of another value type must not lose its concern.
    EXPECT_EQ(Answer<int>::failed(systems(EIO), file).forwarded<bool>().concern(), file);
    // A value and no entry are unchanged by concerning, so a caller can apply it without first
    // checking for failure.
    EXPECT_EQ(Answer<int>{1}.concerning(device), Answer<int>{1});
    EXPECT_EQ(Answer<int>::none().concerning(device), Answer<int>::none());
}

}  // namespace
