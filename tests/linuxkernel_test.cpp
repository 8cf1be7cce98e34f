// Which call each of the Linux kernel's answers takes next, and what it makes of their replies,
// over calls the test describes: none of these asks the kernel anything, so any user runs them.

#include "linuxkernel.h"

#include "answerprinting.h"
#include "describedcalls.h"
#include "tablerow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/sysmacros.h>
#include <utility>
#include <vector>

namespace {

// Numbers of made-up devices: major 8 is that of disks and 7 that of loop devices, and nothing
// here depends on the machine having them.
const dev_t sda = makedev(8, 0);
const dev_t sdb = makedev(8, 16);
// Its minor, 7, is the loop driver's major: code that took the wrong half of the number would
// treat this disk as a loop device.
const dev_t sdh = makedev(8, 7);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t loop2 = makedev(7, 2);
// Major 0 marks a number the kernel gave to a file system without one from a device, so the
// devices beneath it must be learnt in another way.
const dev_t tmpfs = makedev(0, 45);
// Stands for an entry in the described calls and not for an open descriptor; it turns up in the
// expected calls as loopStatus 1000.
constexpr int given = 1000;
const std::string btrfsId = "01234567-89ab-cdef-1032-547698badcfe";

// A device's entry in sysfs, as sysfs lays it out beneath dev/block.
std::string entry(dev_t device)
{
    return "dev/block/" + numbersOf(device);
}

// A disk of its own, listing the devices beneath it.
void disk(DescribedCalls& calls, dev_t device, const std::vector<dev_t>& beneath = {})
{
    calls.file(entry(device) + "/dev", numbersOf(device));
    std::vector<std::string> names;
    for (const dev_t below : beneath) {
        // The names are made from the minor alone: sda and sdb become dm-0 and dm-16, but two
        // devices of equal minor in one list would share a name and so a dev file.
        names.push_back("dm-" + std::to_string(minor(below)));
        calls.file(entry(device) + "/slaves/" + names.back() + "/dev", numbersOf(below));
    }
    // Described even where it is empty: an empty list makes the disk the bottom of its stack,
    // while a missing one is expected to be a failure.
    calls.listing(entry(device) + "/slaves", names);
}

// A loop device of 8 sectors, named in the device directory as loopN.
void loop(DescribedCalls& calls, dev_t device)
{
    const std::string name = "loop" + std::to_string(minor(device));
    calls.file(entry(device) + "/dev", numbersOf(device));
    // sysfs counts in sectors of 512 bytes, so 8 gives the 4096 bytes that the expected ranges are
    // long.
    calls.file(entry(device) + "/size", std::string{"8"});
    // The numbers beside the name tell whose uevent it is; a row puts another device's here to see
    // that its node is then left alone.
    calls.file(entry(device) + "/uevent", "MAJOR=7\nMINOR=" + std::to_string(minor(device)) + "\nDEVNAME=" + name);
}

// sysfs's account of the loop device's file, by its name.
void backing(DescribedCalls& calls, dev_t device, const std::string& name)
{
    calls.file(entry(device) + "/loop/backing_file", name);
    // A row that places the loop device further in describes this file again after the call, and
    // the later description replaces this one.
    calls.file(entry(device) + "/loop/offset", std::string{"0"});
    calls.file(entry(device) + "/loop/sizelimit", std::string{"0"});
}

// A loop device's node, numbered node, and what the loop device tells of itself.
DescribedFile loopDeviceOver(Answer<LoopStatus> status, dev_t node = loop0)
{
    // node is the number the opened node turns out to have. One other than that of the device
    // asked describes a name in the device directory that leads to the wrong device.
    DescribedFile device;
    device.status = nodeStat(node);
    device.loop = std::move(status);
    return device;
}

// A file of a file system of the type given, and its btrfs, where it is one.
DescribedFile fileOf(dev_t fileSystem, ino_t inode, FileSystemType type,
                     Answer<BtrfsInfo> info = Answer<BtrfsInfo>::failed(ENOTTY))
{
    // Unless info is given, asking the file about its btrfs fails with ENOTTY, as an ioctl that a
    // file system does not know does. The rows of another type expect that question not to be
    // asked at all.
    DescribedFile file;
    file.status = fileStat(fileSystem, inode);
    file.fileSystemType = type;
    file.btrfs = std::move(info);
    return file;
}

constexpr FileSystemType btrfsType = 0x9123683E;
constexpr FileSystemType tmpfsType = 0x01021994;

// The calls that tell a listed device's kind.
std::vector<std::string> kindCalls(dev_t device)
{
    // The device's own number is read first: where it is missing or another's, partition is not
    // asked for, as the rows under Entries show.
    return {"sysfsFile " + entry(device) + "/dev", "sysfsFile " + entry(device) + "/partition"};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then)
{
    // first is a copy, so the lists of calls that the rows share stay as they are.
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// loop0 lies over inode 12 of a file system numbered anonymously, /img by sysfs's name, and is
// asked through a descriptor; each row describes what the road to that file system meets.
struct LoopFileCase : tables::Described {
    // Runs after loop0, its backing name and its descriptor are described, so a row adds to these
    // or replaces them, as the rows with a deleted file's name do.
    std::function<void(DescribedCalls&)> describe;
    // What the answer is to say of the devices beneath the file. This may be a failure of its own,
    // with the file and its bytes told all the same.
    Answer<std::vector<dev_t>> devices;
    // The calls made after the loop device told of itself and its size was read, in order.
    std::vector<std::string> road;
};

// The file and range are expected alike in every row, bytes 0 to 4096 of inode 12; what varies is
// the devices and the calls it takes to learn them.
class LoopFileRoad : public testing::TestWithParam<LoopFileCase> {};

TEST_P(LoopFileRoad, AsksEachStepOnlyWhereTheOneBeforeDidNotDecide)
{
    const LoopFileCase& c = GetParam();
    DescribedCalls calls;
    loop(calls, loop0);
    backing(calls, loop0, "/img");
    // The first member is 0 because this loop device lies over a file, told by its file system's
    // number and its inode; the rows over a device put that device's number there instead.
    calls.descriptor(given, loopDeviceOver(LoopStatus{0, {tmpfs, 12}, 0, 0}));
    c.describe(calls);

    const Answer<Beneath> answer = LinuxKernel{calls}.beneath(loop0, given);

    EXPECT_EQ(answer, (Answer<Beneath>{beneath::FileRange{{tmpfs, 12}, Range{0, 4096}, c.devices}}));
    const std::vector<std::string> asked =
        joined(kindCalls(loop0), {"loopStatus 1000", "sysfsFile " + entry(loop0) + "/size"});
    // The whole list is compared in order, so that a question too many fails the row as well as
    // one left out.
    EXPECT_EQ(calls.made(), joined(asked, c.road));
}

// A line of the mount table up to its dash. The third field, 0:45, is the number of tmpfs above,
// by which the line is found; the rows append the type, the source and the options.
const std::string tableLine = "36 25 0:45 / /srv rw - ";
// Where the table does not settle the matter, the file's name is read from sysfs next, to open the
// file by.
const std::vector<std::string> tableAsked{"mountTable", "sysfsFile dev/block/7:0/loop/backing_file"};
// The status comes before the type because the name may lead elsewhere: the file must be the one
// the loop device told of before its type counts for anything.
const std::vector<std::string> fileAsked{"openFile /img", "fileStatus /img", "fileSystemType /img"};
// The directory lists names, so the number of each device listed takes a further read of its dev.
const std::vector<std::string> btrfsAsked{"btrfsInfo /img", "sysfsListing fs/btrfs/" + btrfsId + "/devices",
                                          "sysfsFile fs/btrfs/" + btrfsId + "/devices/loop1/dev",
                                          "sysfsFile fs/btrfs/" + btrfsId + "/devices/loop2/dev"};

// counted is what the btrfs says of itself, apart from the two devices sysfs lists here: 2 agrees
// with the list, while 3 means that one is not shown.
void btrfsOfTwo(DescribedCalls& calls, std::uint64_t counted)
{
    calls.named("/img", fileOf(tmpfs, 12, btrfsType, BtrfsInfo{btrfsId, counted}));
    calls.listing("fs/btrfs/" + btrfsId + "/devices", std::vector<std::string>{"loop1", "loop2"});
    calls.file("fs/btrfs/" + btrfsId + "/devices/loop1/dev", numbersOf(loop1));
    calls.file("fs/btrfs/" + btrfsId + "/devices/loop2/dev", numbersOf(loop2));
}

template <typename Value>
Answer<Value> failsAbout(GuardError why, const Concern& about)
{
    return Answer<Value>::failed(guardError(why), about);
}

// Once sysfs has told the file's name, a failure is about the loop device and that name. Before
// that the name is empty, as in the row whose mount table cannot be read.
const Concern theImage{loop0, "/img"};

// The rows follow the road outward, from the table to the file and on to the btrfs and its
// devices, with the places where it breaks off. Where it breaks off, the failure is expected in
// the devices, not in place of the whole answer.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoopFileRoad,
    testing::Values(
        LoopFileCase{{"a tmpfs the mount table tells: the table decides"},
                     [](DescribedCalls& c) { c.mountTable(tableLine + "tmpfs tmpfs rw\n"); },
                     std::vector<dev_t>{},
                     {"mountTable"}},
        LoopFileCase{{"a file system the table does not show: the file is asked, and is of no btrfs"},
                     [](DescribedCalls& c) { c.named("/img", fileOf(tmpfs, 12, tmpfsType)); },
                     std::vector<dev_t>{},
                     joined(tableAsked, fileAsked)},
        LoopFileCase{{"a btrfs the table tells, whose file tells it is of none: the file decides"},
                     [](DescribedCalls& c) {
                         // The table says btrfs for this number, but the file's own type is what
                         // counts: btrfsInfo is not asked, and the list of devices is empty.
                         c.mountTable(tableLine + "btrfs /dev/loop1 rw\n");
                         c.named("/img", fileOf(tmpfs, 12, tmpfsType));
                     },
                     std::vector<dev_t>{},
                     joined(tableAsked, fileAsked)},
        // Two devices, both listed: a btrfs of many devices lies on each of them.
        LoopFileCase{{"a btrfs of two devices the table tells, whose file tells it too: both listed"},
                     [](DescribedCalls& c) {
                         // The table names one source, /dev/loop1, though the btrfs has two
                         // devices: an answer taken from the table would leave out loop2.
                         c.mountTable(tableLine + "btrfs /dev/loop1 rw\n");
                         btrfsOfTwo(c, 2);
                     },
                     std::vector<dev_t>{loop1, loop2},
                     joined(joined(tableAsked, fileAsked), btrfsAsked)},
        LoopFileCase{{"a btrfs that lists fewer devices than it counts"},
                     [](DescribedCalls& c) { btrfsOfTwo(c, 3); },
                     failsAbout<std::vector<dev_t>>(GuardError::unlistedBtrfs, theImage),
                     joined(joined(tableAsked, fileAsked), btrfsAsked)},
        LoopFileCase{{"a btrfs whose list shows one device only in part"},
                     [](DescribedCalls& c) {
                         // Comes before the line that replaces loop2's number with nothing. The
                         // name is still listed, and the count of 2 agrees with the list, so the
                         // missing number alone must make this a failure rather than a list of
                         // loop1 only.
                         btrfsOfTwo(c, 2);
                         c.file("fs/btrfs/" + btrfsId + "/devices/loop2/dev", Answer<std::string>::none());
                     },
                     failsAbout<std::vector<dev_t>>(GuardError::unshownDevice, theImage),
                     joined(joined(tableAsked, fileAsked), btrfsAsked)},
        // The name sysfs gives leads to another file than the one the loop device lies over.
        LoopFileCase{{"a name that leads to another file: nothing more is asked of it"},
                     [](DescribedCalls& c) {
                         // The inode is 13 where the loop device told of 12. The file is described
                         // as a btrfs that would answer, so the road shows that neither its type
                         // nor its btrfs is asked for.
                         c.named("/img", fileOf(tmpfs, 13, btrfsType, BtrfsInfo{btrfsId, 1}));
                     },
                     failsAbout<std::vector<dev_t>>(GuardError::lostLoopFile, theImage),
                     joined(tableAsked, {"openFile /img", "fileStatus /img"})},
        LoopFileCase{{"a name that leads nowhere"},
                     [](DescribedCalls&) {},
                     failsAbout<std::vector<dev_t>>(GuardError::lostLoopFile, theImage),
                     joined(tableAsked, {"openFile /img"})},
        LoopFileCase{{"a name this user may not open"},
                     [](DescribedCalls& c) { c.named("/img", Answer<DescribedFile>::failed(EACCES)); },
                     Answer<std::vector<dev_t>>::failed({EACCES, std::generic_category()}, theImage),
                     joined(tableAsked, {"openFile /img"})},
        // The loop device named its file by its identity: a live file whose own name ends in
        // the mark sysfs adds to a deleted file's is that file.
        LoopFileCase{{"a live file whose name ends in the mark of a deleted one"},
                     [](DescribedCalls& c) {
                         backing(c, loop0, "/img (deleted)");
                         c.named("/img (deleted)", fileOf(tmpfs, 12, tmpfsType));
                     },
                     std::vector<dev_t>{},
                     {"mountTable", "sysfsFile dev/block/7:0/loop/backing_file", "openFile /img (deleted)",
                      "fileStatus /img (deleted)", "fileSystemType /img (deleted)"}},
        LoopFileCase{{"a deleted file, whose name leads nowhere"},
                     [](DescribedCalls& c) { backing(c, loop0, "/img (deleted)"); },
                     failsAbout<std::vector<dev_t>>(GuardError::lostLoopFile, {loop0, "/img (deleted)"}),
                     {"mountTable", "sysfsFile dev/block/7:0/loop/backing_file", "openFile /img (deleted)"}},
        LoopFileCase{{"a mount table that cannot be read: nothing more is asked"},
                     [](DescribedCalls& c) { c.mountTable(failsAbout<std::string>(GuardError::notAnAttribute, {})); },
                     failsAbout<std::vector<dev_t>>(GuardError::unreadableMountTable, {loop0, ""}),
                     {"mountTable"}}));

// 8:0 is a device's number, so the list is that device alone. No mount table, backing name or file
// is described, and the expected calls end with the size.
TEST(LoopFileRoad, TakesAFileSystemOfItsOwnNumberForItsDeviceAndAsksNothingMore)
{
    DescribedCalls calls;
    loop(calls, loop0);
    calls.descriptor(given, loopDeviceOver(LoopStatus{0, {sda, 12}, 0, 0}));

    const Answer<Beneath> answer = LinuxKernel{calls}.beneath(loop0, given);

    EXPECT_EQ(answer, (Answer<Beneath>{beneath::FileRange{{sda, 12}, Range{0, 4096}, std::vector<dev_t>{sda}}}));
    EXPECT_EQ(calls.made(), joined(kindCalls(loop0), {"loopStatus 1000", "sysfsFile dev/block/7:0/size"}));
}

// What a row describes of the machine, the device asked and the descriptor it is asked through.
struct DeviceCase : tables::Described {
    std::function<void(DescribedCalls&)> describe;
    dev_t asked;
    // With -1 no descriptor is given: a loop device is then asked through its node, or known by
    // the name sysfs has for its file where the node does not serve.
    int descriptor;
    Answer<Beneath> expected;
    // The calls made, in order; empty for any.
    std::vector<std::string> road{};
};

// Here the whole answer varies, from the bottom of the stack over devices and ranges to failures,
// where LoopFileRoad varies the devices beneath one file.
class DeviceRoad : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceRoad, TellsADevicesKindByWhatSysfsShowsAndAsksOnlyWhatItsKindTells)
{
    const DeviceCase& c = GetParam();
    DescribedCalls calls;
    c.describe(calls);

    const Answer<Beneath> answer = LinuxKernel{calls}.beneath(c.asked, c.descriptor);

    EXPECT_EQ(answer, c.expected);
    if (!c.road.empty()) {
        EXPECT_EQ(calls.made(), c.road);
    }
}

// For a failure about a device where no file's name is told. Value cannot be deduced from the
// arguments, so a call that names no type can only mean this overload, with its default, and not
// the one that takes a Concern.
template <typename Value = Beneath>
Answer<Value> failsAbout(GuardError why, dev_t device)
{
    return Answer<Value>::failed(guardError(why), {device, ""});
}

// The way from a bare number to the loop device's own account: the uevent gives the node's name,
// the node is opened and its number checked, and then comes the question a descriptor would have
// been asked.
const std::vector<std::string> nodeAsked{"sysfsFile dev/block/7:0/uevent", "openNode loop0", "fileStatus loop0",
                                         "loopStatus loop0"};

// A loop device is known in three ways here, each standing in for the one before: by the
// descriptor given, by the node its uevent names, and by the name sysfs has for its file.
INSTANTIATE_TEST_SUITE_P(Kinds, DeviceRoad,
                         testing::
                             Values(DeviceCase{{"a disk of another driver whose minor is the loop major, never asked "
                                                "as a loop device"},
                                               [](DescribedCalls& c) {
                                                   disk(c, sdh);
                                                   // The descriptor would tell of a loop device over
                                                   // sdb if it were asked. The expected calls hold no
                                                   // loopStatus, so the device's number decides before
                                                   // that.
                                                   c.descriptor(given, loopDeviceOver(LoopStatus{sdb, {}, 0, 0}));
                                               },
                                               sdh,
                                               given,
                                               Beneath{beneath::Bottom{}},
                                               joined(kindCalls(sdh), {"sysfsListing dev/block/8:7/slaves"})},
                                    DeviceCase{{"a mapped device on two others"},
                                               [](DescribedCalls& c) {
                                                   // The answer keeps the order of the list: sda first,
                                                   // listed as dm-0, then sdb, listed as dm-16.
                                                   disk(c, makedev(253, 0), {sda, sdb});
                                               },
                                               makedev(253, 0),
                                               -1,
                                               Beneath{beneath::WholeDevices{{sda, sdb}}}},
                                    DeviceCase{{"a disk whose list of devices beneath is missing"},
                                               [](DescribedCalls& c) {
                                                   disk(c, sda);
                                                   // disk has just described an empty list, which would
                                                   // make this the bottom; a missing one in its place
                                                   // must turn the answer into a failure.
                                                   c.listing(entry(sda) + "/slaves",
                                                             Answer<std::vector<std::string>>::none());
                                               },
                                               sda,
                                               -1,
                                               failsAbout(GuardError::unshownDevice, sda)},
                                    DeviceCase{
                                        {"a loop device that tells of the device it lies over"},
                                        [](DescribedCalls& c) {
                                            loop(c, loop0);
                                            // An offset of 1024 and a size of 8 sectors give bytes
                                            // 1024 to 1024 + 4096 = 5120 of sdb.
                                            c.descriptor(given, loopDeviceOver(LoopStatus{sdb, {}, 1024, 0}));
                                        },
                                        loop0,
                                        given,
                                        Beneath{beneath::DeviceRange{sdb, Range{1024, 1024 + 4096}, false}},
                                        joined(kindCalls(loop0), {"loopStatus 1000", "sysfsFile dev/block/7:0/size"})},
                                    DeviceCase{{"a loop device with nothing attached"},
                                               [](DescribedCalls& c) {
                                                   loop(c, loop0);
                                                   // ENXIO is the loop driver's reply where nothing is
                                                   // attached, so it must come out as the bottom of the
                                                   // stack and not as a failure.
                                                   c.descriptor(given,
                                                                loopDeviceOver(Answer<LoopStatus>::failed(ENXIO)));
                                               },
                                               loop0,
                                               given,
                                               Beneath{beneath::Bottom{}}},
                                    DeviceCase{
                                        {"a loop device asked through the node its uevent names"},
                                        [](DescribedCalls& c) {
                                            loop(c, loop0);
                                            // The node has the number asked for, 7:0, so its
                                            // account of sdb is taken. With an offset of 0 and 8
                                            // sectors the range is 0 to 4096.
                                            c.node("loop0", loopDeviceOver(LoopStatus{sdb, {}, 0, 0}));
                                        },
                                        loop0,
                                        -1,
                                        Beneath{beneath::DeviceRange{sdb, Range{0, 4096}, false}},
                                        joined(joined(kindCalls(loop0), nodeAsked), {"sysfsFile dev/block/7:0/size"})},
                                    DeviceCase{
                                        {"a loop device whose uevent tells another's numbers, its node never opened"},
                                        [](DescribedCalls& c) {
                                            loop(c, loop0);
                                            // Replaces the uevent that loop described, with
                                            // MINOR=0, by that of 7:1.
                                            c.file(entry(loop0) + "/uevent",
                                                   std::string{"MAJOR=7\nMINOR=1\nDEVNAME=loop1"});
                                            // Opening this node would work and give an answer over
                                            // sdb, so the failure expected comes from the numbers
                                            // in the uevent and not from a missing node.
                                            c.node("loop1", loopDeviceOver(LoopStatus{sdb, {}, 0, 0}));
                                        },
                                        loop0,
                                        -1,
                                        failsAbout(GuardError::otherDevice, loop0),
                                        joined(kindCalls(loop0), {"sysfsFile dev/block/7:0/uevent"})},
                                    DeviceCase{{"a loop device whose uevent is missing"},
                                               [](DescribedCalls& c) {
                                                   loop(c, loop0);
                                                   // Without a uevent there is no name to find the node
                                                   // by, and the row expects a failure about the device
                                                   // rather than the bottom of a stack.
                                                   c.file(entry(loop0) + "/uevent", Answer<std::string>::none());
                                               },
                                               loop0,
                                               -1,
                                               failsAbout(GuardError::unshownDevice, loop0)},
                                    // Its node is another device's, as in a chroot with a /dev of its own: the name
                                    // stands in.
                                    DeviceCase{
                                        {"a loop device whose node is another device"},
                                        [](DescribedCalls& c) {
                                            loop(c, loop0);
                                            backing(c, loop0, "/img");
                                            // The node named loop0 has the number 7:1, so its
                                            // account of sdb is another device's: the road goes
                                            // from its status to sysfs's backing name, with no
                                            // loopStatus between.
                                            c.node("loop0", loopDeviceOver(LoopStatus{sdb, {}, 0, 0}, loop1));
                                            // The type can be 0 because it is not asked for: the
                                            // file system's number, 8:0, is a device's and gives
                                            // the list by itself.
                                            c.named("/img", fileOf(sda, 12, 0));
                                        },
                                        loop0,
                                        -1,
                                        Beneath{beneath::FileRange{{sda, 12}, Range{0, 4096}, std::vector<dev_t>{sda}}},
                                        joined(kindCalls(loop0),
                                               {"sysfsFile dev/block/7:0/uevent", "openNode loop0", "fileStatus loop0",
                                                "sysfsFile dev/block/7:0/loop/backing_file",
                                                "sysfsFile dev/block/7:0/loop/offset",
                                                "sysfsFile dev/block/7:0/loop/sizelimit", "fileStatusAt /img",
                                                "sysfsFile dev/block/7:0/size"})},
                                    // Known only by the name sysfs gives, as a user who may not open the loop device
                                    // knows it.
                                    DeviceCase{{"a loop device known by name, over another device, placed within it"},
                                               [](DescribedCalls& c) {
                                                   // No node is described for loop0, which leaves the
                                                   // name in sysfs as the way on.
                                                   loop(c, loop0);
                                                   backing(c, loop0, "/dev/sdb");
                                                   // Replaces the 0 that backing described: 512 and 8
                                                   // sectors give bytes 512 to 4608. As the name leads
                                                   // to a device's node, the range is one of sdb and
                                                   // not of a file.
                                                   c.file(entry(loop0) + "/loop/offset", std::string{"512"});
                                                   DescribedFile node;
                                                   node.status = nodeStat(sdb);
                                                   c.named("/dev/sdb", node);
                                               },
                                               loop0,
                                               -1,
                                               Beneath{beneath::DeviceRange{sdb, Range{512, 512 + 4096}, false}}},
                                    DeviceCase{{"a loop device known by name, whose file this user may not reach"},
                                               [](DescribedCalls& c) {
                                                   loop(c, loop0);
                                                   backing(c, loop0, "/srv/b/img");
                                                   // Both ways are barred with EACCES. The failure
                                                   // expected is about the backing file, where the road
                                                   // ends, and not about the node.
                                                   c.node("loop0", Answer<DescribedFile>::failed(EACCES));
                                                   c.named("/srv/b/img", Answer<DescribedFile>::failed(EACCES));
                                               },
                                               loop0,
                                               -1,
                                               Answer<Beneath>::failed({EACCES, std::generic_category()},
                                                                       {loop0, "/srv/b/img"})},
                                    DeviceCase{{"a loop device known by name, over a deleted file"},
                                               [](DescribedCalls& c) {
                                                   loop(c, loop0);
                                                   backing(c, loop0, "/img (deleted)");
                                                   // A file of this very name is there, but without the
                                                   // loop device's own account there is no inode to
                                                   // compare it with, so the mark of a deleted file is
                                                   // taken at its word. In LoopFileRoad the inode is
                                                   // known, and a file so named is accepted.
                                                   c.named("/img (deleted)", fileOf(sda, 12, 0));
                                               },
                                               loop0,
                                               -1,
                                               failsAbout(GuardError::lostLoopFile, loop0)}));

// A missing entry is an answer, none, where sysfs lists other devices, as 8:16 here when 8:0 is
// asked for. Where it lists none at all, sysfs itself is taken to be missing, and that is a
// failure.
INSTANTIATE_TEST_SUITE_P(
    Entries, DeviceRoad,
    testing::Values(DeviceCase{{"a device sysfs does not list, among others it does"},
                               [](DescribedCalls& c) { c.listing("dev/block", std::vector<std::string>{"8:16"}); },
                               sda,
                               -1,
                               Answer<Beneath>::none(),
                               {"sysfsFile dev/block/8:0/dev", "sysfsEntry dev/block/8:0", "sysfsListing dev/block"}},
                    DeviceCase{{"a device, where sysfs lists none"},
                               [](DescribedCalls&) {},
                               sda,
                               -1,
                               failsAbout(GuardError::noSysfs, sda)},
                    // As a link on a cover leads into a directory the cover hides.
                    DeviceCase{{"a device whose entry is there but shows nothing"},
                               [](DescribedCalls& c) {
                                   // The entry is there, but no dev is described beneath it. That
                                   // is enough to tell the device from an unlisted one, so
                                   // dev/block is not listed, and the descriptor is not asked
                                   // although it would answer.
                                   c.entry(entry(loop0), true);
                                   c.descriptor(given, loopDeviceOver(LoopStatus{sdb, {}, 0, 0}));
                               },
                               loop0,
                               given,
                               failsAbout(GuardError::unshownDevice, loop0),
                               {"sysfsFile dev/block/7:0/dev", "sysfsEntry dev/block/7:0"}},
                    DeviceCase{{"a device whose entry tells another's number"},
                               [](DescribedCalls& c) {
                                   loop(c, loop0);
                                   // Replaces 7:0 by 7:1, as if the entry were another device's.
                                   // That one read ends the matter: the descriptor described next
                                   // would tell of sdb, but it is not asked.
                                   c.file(entry(loop0) + "/dev", numbersOf(loop1));
                                   c.descriptor(given, loopDeviceOver(LoopStatus{sdb, {}, 0, 0}));
                               },
                               loop0,
                               given,
                               failsAbout(GuardError::otherDevice, loop0),
                               {"sysfsFile dev/block/7:0/dev"}}));

}  // namespace
