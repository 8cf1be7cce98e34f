// How the running system's kernel reads sysfs, over a sysfs of the test's own making, which any
// user can make and no device is behind.

#include "systemkernel.h"

#include "answerprinting.h"
#include "descriptor.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/magic.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace {

namespace fs = std::filesystem;

// These numbers are only names here: no test opens such a device. SysfsTree turns each into an
// entry of dev/block, so that sda becomes the link 8:0 and sdb the link 8:16.
const dev_t sda = makedev(8, 0);
const dev_t sda1 = makedev(8, 1);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop0p1 = makedev(259, 0);
// Stands for a partition as well as for a loop device of its own number: two tests build loop0's
// partition under 7:1, so the major alone cannot tell the two kinds apart.
const dev_t loop1 = makedev(7, 1);
const dev_t mapped0 = makedev(253, 0);
constexpr std::uint64_t KiB = 1024;

// The type of the file system directory is on.
FileSystemType typeOf(const fs::path& directory)
{
    // statfs asks about the file system that holds the directory, not about the directory itself.
    // A call that fails gives 0 instead of throwing, and that 0 is then used as the type.
    struct statfs kind {};
    return ::statfs(directory.c_str(), &kind) == 0 ? kind.f_type : 0;
}

// A kernel that reads a tree of the test's making, with the running system's calls.
struct TreeKernel {
    // calls must stay above kernel: members are initialised in the order they are declared, and
    // kernel is built from calls.
    SystemCalls calls;
    LinuxKernel kernel{calls};

    // The tests pass -1, which is no descriptor, for a device asked by number alone; the two tests
    // of SysfsReadingThroughADescriptor pass an open one.
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const
    {
        return kernel.beneath(device, descriptor);
    }
};

// A link at link to target, written relative to the link's directory as sysfs writes its own.
void linkWithin(const fs::path& target, const fs::path& link)
{
    // The directory link lies in must exist and link itself must not, or create_symlink throws.
    // For sda, from sys/dev/block/8:0 to sys/devices/sda, the text written is ../../devices/sda.
    fs::create_symlink(fs::relative(target, link.parent_path()), link);
}

// A sysfs laid out as Linux lays its own: each device a directory under devices/, which
// dev/block/MAJOR:MINOR links to, a partition's inside its disk's; beside it an empty device
// directory, a proc whose mount table is empty, and a file an image of which a loop device may
// show.
class SysfsTree {
public:
    SysfsTree()
    {
        // dev/block is made even before any device is, because linkWithin makes no parent
        // directories and one row asks of a tree whose dev/block is there but empty. The directory
        // devices/ comes with the first device added.
        fs::create_directories(sysfs() / "dev/block");
        fs::create_directories(nodes());
        fs::create_directories(dir.path() / "proc/self");
        // 4096 bytes are eight sectors of 512, the size that the rows with offset 0 and 8 sectors
        // give their loop device. The answers are compared by the file's identity and range, not
        // by its content.
        dir.write("img", std::string(4096, '\n'));
        // With no line in the table, a file system with an anonymous number cannot be found there,
        // so the file itself is asked. Tests that want the table to tell write their own over this
        // one.
        dir.write("proc/self/mountinfo", "");
    }

    // The three paths below are worked out from the temporary directory at each call, so a row can
    // name a place in the tree only once its tree exists. That is why rows hold functions and not
    // paths.
    [[nodiscard]] fs::path sysfs() const { return dir.path() / "sys"; }
    [[nodiscard]] fs::path nodes() const { return dir.path() / "dev"; }
    [[nodiscard]] fs::path image() const { return dir.path() / "img"; }

    // The directory of device, at path below devices/, as "loop0" or "loop0/loop0p1".
    fs::path device(dev_t number, const std::string& path) const
    {
        // For sda at "sda" this leaves devices/sda/dev holding "8:0" and a newline, and the link
        // dev/block/8:0 to that directory. A number can be added once to a tree, since making its
        // link a second time throws. The method is const because it changes files, not the object.
        const fs::path directory = sysfs() / "devices" / path;
        fs::create_directories(directory);
        write(directory / "dev", numbers(number) + "\n");
        linkWithin(directory, sysfs() / "dev/block" / numbers(number));
        return directory;
    }

    fs::path disk(dev_t number, const std::string& path) const
    {
        const fs::path directory = device(number, path);
        // An empty slaves directory says that nothing lies beneath, which is not the same as
        // having none: without it the device is answered as unshownDevice. Rows that put something
        // else at slaves call device() instead, to keep the name free.
        fs::create_directories(directory / "slaves");
        return directory;
    }

    // A loop device with nothing attached, of no node in the device directory.
    fs::path freeLoop(dev_t number, const std::string& path) const
    {
        // Attached or not, a loop device starts here: loop() adds the loop directory and replaces
        // the size. With no loop/backing_file the device counts as one with nothing attached, and
        // is answered as a bottom layer.
        const fs::path directory = disk(number, path);
        write(directory / "size", "0\n");
        // The major is fixed at 7, so number must be a loop device's own: the reader compares
        // these numbers with the device asked and answers otherDevice where they differ. DEVNAME
        // names a node that nodes() does not hold unless a row writes one.
        write(directory / "uevent", "MAJOR=7\nMINOR=" + std::to_string(minor(number)) + "\nDEVNAME=loop0\n");
        return directory;
    }

    // A loop device attached, by sysfs's account, to backing from offset.
    fs::path loop(dev_t number, const std::string& path, const std::string& backing, std::uint64_t offset,
                  std::uint64_t sectors) const
    {
        // offset is in bytes but sectors counts units of 512 bytes. An offset of 512 with 4
        // sectors is a window from byte 512 to byte 512 + 4 * 512 = 2560.
        const fs::path directory = freeLoop(number, path);
        write(directory / "loop/backing_file", backing + "\n");
        write(directory / "loop/offset", std::to_string(offset) + "\n");
        // A limit of 0 means no limit, not an empty window: with the size removed as well, the
        // expected range is unbounded.
        write(directory / "loop/sizelimit", "0\n");
        // Replaces the 0 that freeLoop wrote, so it has to come after that call.
        write(directory / "size", std::to_string(sectors) + "\n");
        return directory;
    }

    // A partition of disk, start and size in sectors.
    fs::path partition(dev_t number, const fs::path& diskDirectory, const std::string& name, std::uint64_t start,
                       std::uint64_t sectors) const
    {
        // device() puts devices/ in front of the path it is given, so the disk's full path is
        // first cut back to the part below it: devices/sda with the name sda1 becomes "sda/sda1".
        // The disk's directory must therefore lie below devices/.
        const fs::path relative = fs::relative(diskDirectory / name, sysfs() / "devices");
        const fs::path directory = device(number, relative.string());
        // The presence of this file marks the device as a partition. Rows that make the mark
        // unreadable expect a failure, not the answer for a whole device.
        write(directory / "partition", "1\n");
        write(directory / "start", std::to_string(start) + "\n");
        write(directory / "size", std::to_string(sectors) + "\n");
        return directory;
    }

    // Written a call at a time, each tried again when interrupted, as the faulted runs of these
    // tests interrupt them.
    static void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        // The open below does not truncate, so writing "8" over a longer text would leave the old
        // tail behind. Removing first also replaces a link found here instead of writing through
        // it; where there is nothing, remove does nothing.
        fs::remove(file);
        const Descriptor opened{::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(opened.get(), rest.data(), rest.size());
            if (written > 0) {
                // write may take less than it was given, so only what it took is dropped and the
                // loop goes on with the rest. An interrupted call took nothing and is repeated
                // with the same bytes.
                rest.remove_prefix(static_cast<std::size_t>(written));
            } else if (errno != EINTR) {
                throw std::system_error{errno, std::generic_category(), file.string()};
            }
        }
    }

    [[nodiscard]] fs::path mountTable() const { return dir.path() / "proc/self/mountinfo"; }

    // The kernel that reads this tree, told it is of the type it is on, or of others.
    [[nodiscard]] TreeKernel kernel() const { return kernelOfTypes(typeOf(dir.path()), typeOf(dir.path())); }

    // A tree made in a temporary directory is never of sysfs's type, so the types to expect are
    // passed in. Giving the tree's own type lets the reader believe it; giving another shows that
    // the reader refuses a tree of the wrong type.
    [[nodiscard]] TreeKernel kernelOfTypes(FileSystemType sysfsType, FileSystemType procType) const
    {
        // The sysfs and proc roots each go with the type they must have, while the device
        // directory goes without one.
        return TreeKernel{
            SystemCalls{{sysfs().string(), sysfsType}, nodes().string(), {(dir.path() / "proc").string(), procType}}};
    }

    static std::string numbers(dev_t number)
    {
        // One form serves three places: the names in dev/block, the text of a dev attribute and
        // the third field of a mount table line. makedev(8, 16) gives "8:16", in decimal.
        return std::to_string(major(number)) + ":" + std::to_string(minor(number));
    }

private:
    // Initialised before the constructor's body runs, which already needs its path, although it is
    // declared last.
    TempDir dir;
};

FileIdentity identityOfFile(const fs::path& file)
{
    // stat follows links, so the identity is that of the file a name leads to. A file that cannot
    // be asked gives a default identity, as this runs outside a test body and cannot use ASSERT.
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? identityOf(info) : FileIdentity{};
}

// The devices the file system of a file of the test's directory, behind loop0, lies on, as the
// kernel that reads a tree tells them: its own device; on a btrfs, what the tree, which lists
// none of its devices, cannot tell; otherwise none.
Answer<std::vector<dev_t>> devicesOfTheTestsFiles(const fs::path& file)
{
    const FileIdentity identity = identityOfFile(file);
    // What is right depends on where the temporary directory lies, so the expectation is worked
    // out on the spot: on a disk file system numbered 8:1 it is the list {8:1}, and on a tmpfs,
    // whose number is anonymous, the empty list.
    if (!isAnonymous(identity.fileSystem)) {
        return std::vector<dev_t>{identity.fileSystem};
    }
    if (typeOf(file.parent_path()) == BTRFS_SUPER_MAGIC) {
        // The failure names loop0 and the file, not the device asked alone, because it arises in
        // the question about the file behind the loop device.
        return Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs), {loop0, file.string()});
    }
    return std::vector<dev_t>{};
}

// What a row expects the kernel to answer, given the tree it built.
using Expected = std::function<Answer<Beneath>(const SysfsTree&)>;

// The value is copied into the function, since a row is built long before its test runs. The tree
// is ignored: this serves answers that hold no path or identity.
Expected answers(Beneath value)
{
    return [value](const SysfsTree&) { return Answer<Beneath>{value}; };
}

// For a device with nothing beneath it that sysfs tells of, such as a whole disk or a loop device
// with nothing attached.
Expected answersBottom()
{
    return answers(beneath::Bottom{});
}

// Neither a value nor a failure: dev/block lists other devices but not the one asked. Where
// dev/block lists nothing at all, the rows expect the failure noSysfs instead.
Expected hasNoEntry()
{
    return [](const SysfsTree&) { return Answer<Beneath>::none(); };
}

// The device concerned is left out here, and the test adds the one asked, so that a row need not
// repeat it.
Expected fails(GuardError why)
{
    return [why](const SysfsTree&) { return Answer<Beneath>::failed(guardError(why)); };
}

// For errors of the system calls themselves, passed on by number, such as ELOOP from a link that
// leads to itself.
Expected fails(int errorNumber)
{
    return [errorNumber](const SysfsTree&) { return Answer<Beneath>::failed(errorNumber); };
}

// A failure of the question of loop0's file, named by the name sysfs gives it.
Expected failsOverFile(GuardError why, std::function<fs::path(const SysfsTree&)> name)
{
    // name is a function because the path is known only once the tree stands. The failure already
    // names its own layer, which the test's call of concerning must leave as it is.
    return [why, name](const SysfsTree& tree) {
        return Answer<Beneath>::failed(guardError(why), {loop0, name(tree).string()});
    };
}

// build runs on a fresh tree before the question is asked, and expected is called with the same
// tree afterwards, so that it can look up identities and paths of files made for that one run.
struct SysfsCase : tables::Described {
    std::function<void(const SysfsTree&)> build;
    dev_t asked;
    Expected expected;
};

// The rows of all the suites below go through one test body, so each of them, failing answers
// included, is also checked for descriptors left open.
class SysfsReading : public testing::TestWithParam<SysfsCase> {};

// The answer, with a mapped device's list in order.
Answer<Beneath> inOrder(const Answer<Beneath>& answer)
{
    // value() is null for a failure or a device without entry, and get_if is null for another kind
    // of layer. Both cases fall through to the unchanged answer, so the comparison sees them as
    // they came.
    const Beneath* below = answer.value();
    const auto* whole = below != nullptr ? std::get_if<beneath::WholeDevices>(below) : nullptr;
    if (whole == nullptr) {
        return answer;
    }
    // A directory lists its entries in no promised order, so sdb may come before sda. The rows
    // write their lists in rising order of number, 8:0 before 8:16, and the sorted copy can be
    // compared with them directly.
    beneath::WholeDevices sorted = *whole;
    std::sort(sorted.devices.begin(), sorted.devices.end());
    return Beneath{sorted};
}

// How many descriptors this process holds.
std::size_t openDescriptors()
{
    // Reading the listing takes a descriptor, which is counted too. It is there in both counts a
    // test compares, so it does not disturb the comparison.
    const fs::directory_iterator listing{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(fs::begin(listing), fs::end(listing)));
}

TEST_P(SysfsReading, TellsWhatLiesBeneathADevice)
{
    const SysfsCase& c = GetParam();
    const SysfsTree tree;
    c.build(tree);
    // Counted after the tree is built and before the question, so that the difference is down to
    // the reading alone.
    const std::size_t held = openDescriptors();

    // The descriptor -1 leaves sysfs as the source: no open file stands for the device.
    const Answer<Beneath> answer = tree.kernel().beneath(c.asked, -1);

    EXPECT_EQ(openDescriptors(), held) << "a descriptor was left open";
    // A failure concerns the device asked, unless the row names a layer of its own.
    EXPECT_EQ(inOrder(answer), c.expected(tree).concerning({c.asked, ""}));
}

// The image, shown in a window by a loop device known by the name sysfs gives, and its file
// system's devices, asked by that name.
Expected imageWindow(Range bytes)
{
    // The identity differs for each tree, because each makes an image of its own, so it is looked
    // up when the test calls the function and not when the row is made.
    return [bytes](const SysfsTree& tree) {
        return Answer<Beneath>{
            beneath::FileRange{identityOfFile(tree.image()), bytes, devicesOfTheTestsFiles(tree.image())}};
    };
}

// A start or size that is absent or makes no sense leaves an empty Range while the disk is still
// named, but one that is there and cannot be read is a failure. A usable pair becomes bytes:
// sector 2048 for 1000 sectors is 2048 * 512 = 1048576 up to 3048 * 512 = 1560576.
INSTANTIATE_TEST_SUITE_P(DisksAndPartitions, SysfsReading,
                         testing::Values(SysfsCase{{"a whole disk"},
                                                   [](const SysfsTree& tree) { tree.disk(sda, "sda"); },
                                                   sda,
                                                   answersBottom()},
                                         SysfsCase{
                                             {"a partition, in bytes of its disk"},
                                             [](const SysfsTree& tree) {
                                                 // disk() runs first, as an argument, so the disk's
                                                 // directory and number are there when the partition
                                                 // is placed inside it.
                                                 tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                             },
                                             sda1,
                                             answers(beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true})},
                                         // Longer than the first page read, so that a read of one page would see a
                                         // start of 0.
                                         SysfsCase{
                                             {"a partition whose start is longer than a page"},
                                             [](const SysfsTree& tree) {
                                                 const fs::path partition =
                                                     tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 0, 1000);
                                                 // 5000 zeros, the four digits and a newline make
                                                 // 5005 bytes, more than a page of 4096. The digits
                                                 // that count come last, and leading zeros must not
                                                 // change the value.
                                                 SysfsTree::write(partition / "start",
                                                                  std::string(5000, '0') + "2048\n");
                                             },
                                             sda1,
                                             answers(beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true})},
                                         SysfsCase{{"a partition whose start is missing"},
                                                   [](const SysfsTree& tree) {
                                                       // Only the start goes: the mark and the disk's
                                                       // number remain, and that is enough to say which
                                                       // disk the partition lies on.
                                                       fs::remove(tree.partition(sda1, tree.disk(sda, "sda"), "sda1",
                                                                                 2048, 1000) /
                                                                  "start");
                                                   },
                                                   sda1,
                                                   answers(beneath::DeviceRange{sda, Range{}, true})},
                                         SysfsCase{{"a partition whose size is no decimal number"},
                                                   [](const SysfsTree& tree) {
                                                       // A reader that stopped at the x would take this for
                                                       // a size of 0. The whole text has to be a number, or
                                                       // the range stays unknown.
                                                       SysfsTree::write(tree.partition(sda1, tree.disk(sda, "sda"),
                                                                                       "sda1", 2048, 1000) /
                                                                            "size",
                                                                        "0x0\n");
                                                   },
                                                   sda1,
                                                   answers(beneath::DeviceRange{sda, Range{}, true})},
                                         SysfsCase{{"a partition whose start in bytes would not fit in 64 bits"},
                                                   [](const SysfsTree& tree) {
                                                       // This is 2 to the power 55, and 512 is 2 to the
                                                       // power 9, so the product is 2 to the power 64, one
                                                       // more than 64 bits hold. An unchecked product would
                                                       // wrap to 0 and place the partition at the beginning
                                                       // of its disk.
                                                       SysfsTree::write(tree.partition(sda1, tree.disk(sda, "sda"),
                                                                                       "sda1", 2048, 1000) /
                                                                            "start",
                                                                        "36028797018963968\n");
                                                   },
                                                   sda1,
                                                   answers(beneath::DeviceRange{sda, Range{}, true})},
                                         SysfsCase{{"a partition whose start cannot be read"},
                                                   [](const SysfsTree& tree) {
                                                       const fs::path partition = tree.partition(
                                                           sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                                       fs::remove(partition / "start");
                                                       // A directory can be opened for reading but not read
                                                       // as a file, whoever runs the test. Taking away
                                                       // permissions would not do, since root reads the
                                                       // file all the same.
                                                       fs::create_directory(partition / "start");
                                                   },
                                                   sda1,
                                                   fails(GuardError::notAnAttribute)},
                                         SysfsCase{{"a partition whose size cannot be read"},
                                                   [](const SysfsTree& tree) {
                                                       // The start stays readable, so the failure expected
                                                       // can come only from the size.
                                                       const fs::path partition = tree.partition(
                                                           sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                                       fs::remove(partition / "size");
                                                       fs::create_directory(partition / "size");
                                                   },
                                                   sda1,
                                                   fails(GuardError::notAnAttribute)},
                                         SysfsCase{{"a partition whose disk is read short"},
                                                   [](const SysfsTree& tree) {
                                                       // A major with no minor after the colon: the
                                                       // attribute is there but tells no number, hence
                                                       // untold. A disk whose dev file is gone altogether
                                                       // is a case of its own below, answered as
                                                       // unshownDevice.
                                                       SysfsTree::write(tree.disk(sda, "sda") / "dev", "8:\n");
                                                       tree.partition(sda1, tree.sysfs() / "devices/sda", "sda1", 2048,
                                                                      1000);
                                                   },
                                                   sda1,
                                                   fails(GuardError::untold)},
                                         // sysfs lists it, and shows nothing of it.
                                         SysfsCase{{"a device whose entry is a file"},
                                                   [](const SysfsTree& tree) {
                                                       // sda is never built, so a plain file takes the
                                                       // place of the link that device() would make.
                                                       SysfsTree::write(tree.sysfs() / "dev/block/8:0",
                                                                        "not a directory\n");
                                                   },
                                                   sda,
                                                   fails(GuardError::unshownDevice)},
                                         SysfsCase{{"a device whose entry leads nowhere"},
                                                   [](const SysfsTree& tree) {
                                                       tree.disk(sdb, "sdb");
                                                       // The link reads just as linkWithin would write it
                                                       // for sda, but devices/sda was never made. The entry
                                                       // itself is still listed, so the answer is a failure
                                                       // and not that the device has no entry.
                                                       fs::create_symlink("../../devices/sda",
                                                                          tree.sysfs() / "dev/block/8:0");
                                                   },
                                                   sda,
                                                   fails(GuardError::unshownDevice)},
                                         SysfsCase{{"a device whose entry tells another device's number"},
                                                   [](const SysfsTree& tree) {
                                                       // The link dev/block/8:0 leads here, yet the
                                                       // directory now claims to be 8:16. The number is
                                                       // checked after the entry is followed, so that one
                                                       // device is not described by another's attributes.
                                                       SysfsTree::write(tree.disk(sda, "sda") / "dev", "8:16\n");
                                                   },
                                                   sda,
                                                   fails(GuardError::otherDevice)},
                                         SysfsCase{{"a disk that lists no devices beneath, not even none"},
                                                   [](const SysfsTree& tree) { tree.device(sda, "sda"); },
                                                   sda,
                                                   fails(GuardError::unshownDevice)},
                                         SysfsCase{{"a partition whose disk shows no number"},
                                                   [](const SysfsTree& tree) {
                                                       const fs::path disk = tree.disk(sda, "sda");
                                                       tree.partition(sda1, disk, "sda1", 2048, 1000);
                                                       // The partition's answer names its disk by number,
                                                       // and this file is where the number comes from. The
                                                       // partition's own attributes are all in place.
                                                       fs::remove(disk / "dev");
                                                   },
                                                   sda1,
                                                   fails(GuardError::unshownDevice)},
                                         SysfsCase{{"a device sysfs does not list"},
                                                   [](const SysfsTree& tree) { tree.disk(sdb, "sdb"); },
                                                   sda,
                                                   hasNoEntry()},
                                         SysfsCase{{"a device, with an empty /sys/dev/block"},
                                                   [](const SysfsTree&) {},
                                                   sda,
                                                   fails(GuardError::noSysfs)},
                                         SysfsCase{{"a device, with no /sys/dev/block"},
                                                   [](const SysfsTree& tree) { fs::remove_all(tree.sysfs() / "dev"); },
                                                   sda,
                                                   fails(GuardError::noSysfs)},
                                         // A link to itself fails to open as no other error does, whoever runs the
                                         // test.
                                         SysfsCase{{"a partition whose mark cannot be read"},
                                                   [](const SysfsTree& tree) {
                                                       const fs::path partition = tree.partition(
                                                           sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                                       // create_symlink does not replace what is there, so
                                                       // the mark that partition() wrote has to go first.
                                                       fs::remove(partition / "partition");
                                                       fs::create_symlink("partition", partition / "partition");
                                                   },
                                                   sda1,
                                                   fails(ELOOP)}));

// A mapped device is answered with the list of devices in its slaves directory. An entry that
// cannot be told fails the whole answer, since a list without it would look complete while leaving
// out a device.
INSTANTIATE_TEST_SUITE_P(
    MappedDevices, SysfsReading,
    testing::Values(
        SysfsCase{{"a mapped device on two devices"},
                  [](const SysfsTree& tree) {
                      const fs::path mapped = tree.disk(mapped0, "dm-0");
                      // The higher number is linked first. The expected list is still {sda, sdb},
                      // because the test sorts what it gets.
                      linkWithin(tree.disk(sdb, "sdb"), mapped / "slaves/sdb");
                      linkWithin(tree.disk(sda, "sda"), mapped / "slaves/sda");
                  },
                  mapped0,
                  answers(beneath::WholeDevices{{sda, sdb}})},
        SysfsCase{{"a mapped device on a device listed without its number"},
                  [](const SysfsTree& tree) { fs::create_directories(tree.disk(mapped0, "dm-0") / "slaves/sdq"); },
                  mapped0,
                  fails(GuardError::unshownDevice)},
        SysfsCase{{"a mapped device on a device listed by a number that is none"},
                  [](const SysfsTree& tree) { SysfsTree::write(tree.disk(mapped0, "dm-0") / "slaves/sdq/dev", "q\n"); },
                  mapped0,
                  fails(GuardError::untold)},
        // As a cover over the directory a listed link leads into would hide it.
        SysfsCase{{"a mapped device on a device whose link leads nowhere"},
                  [](const SysfsTree& tree) {
                      const fs::path mapped = tree.disk(mapped0, "dm-0");
                      // Read from devices/dm-0/slaves, the link points at devices/sdq, which does
                      // not exist. The entry is still listed, so it must not be skipped as if the
                      // device were not there.
                      fs::create_symlink("../../sdq", mapped / "slaves/sdq");
                  },
                  mapped0,
                  fails(GuardError::unshownDevice)},
        SysfsCase{{"a mapped device whose list of devices beneath cannot be read"},
                  [](const SysfsTree& tree) {
                      // device() and not disk(), which would already have made a directory at
                      // slaves and left no room for the link.
                      const fs::path mapped = tree.device(mapped0, "dm-0");
                      fs::create_symlink("slaves", mapped / "slaves");
                  },
                  mapped0,
                  fails(ELOOP)},
        SysfsCase{{"a device whose list of devices beneath is a file"},
                  [](const SysfsTree& tree) {
                      const fs::path mapped = tree.device(mapped0, "dm-0");
                      // An entry of the right name but the wrong kind: it must not pass for an
                      // empty list, which would make the device a bottom layer.
                      SysfsTree::write(mapped / "slaves", "\n");
                  },
                  mapped0,
                  fails(GuardError::unshownDevice)}));

// The window begins at the offset. It ends after the size where sysfs shows one, after the size
// limit where the size is absent, and nowhere where neither is known. No row has a node that can
// be asked, so the file is found by the name in backing_file.
INSTANTIATE_TEST_SUITE_P(
    LoopDevices, SysfsReading,
    testing::Values(
        SysfsCase{{"a loop device over a file, from an offset"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", tree.image().string(), 512, 4); },
                  loop0,
                  imageWindow(Range{512, 512 + 4 * 512})},
        SysfsCase{{"a loop device whose node in the device directory is some other file"},
                  [](const SysfsTree& tree) {
                      tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      // DEVNAME leads to this file, which is there but is not the loop device. It
                      // must not be believed, and the name from sysfs still gives the answer.
                      SysfsTree::write(tree.nodes() / "loop0", "");
                  },
                  loop0,
                  imageWindow(Range{0, 8 * 512})},
        SysfsCase{{"a loop device whose node's name leads out of the device directory"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      // From the device directory, ../img leads to the image, which exists, so a
                      // reader that followed the name would find a file to open. The answer
                      // expected is the same as with no node at all.
                      SysfsTree::write(loop / "uevent", "MAJOR=7\nMINOR=0\nDEVNAME=../img\n");
                  },
                  loop0,
                  imageWindow(Range{0, 8 * 512})},
        SysfsCase{{"a loop device of no known size, limited to 1000 bytes"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 512, 8);
                      fs::remove(loop / "size");
                      // With the size gone the limit decides: 512 + 1000 = 1512. The 8 sectors
                      // written at first would have given 512 + 4096 = 4608.
                      SysfsTree::write(loop / "loop/sizelimit", "1000\n");
                  },
                  loop0,
                  imageWindow(Range{512, 1512})},
        SysfsCase{{"a loop device of no known size or limit"},
                  [](const SysfsTree& tree) {
                      // loop() left the limit at 0, so nothing bounds the window, and the range
                      // runs from 512 without an end.
                      fs::remove(tree.loop(loop0, "loop0", tree.image().string(), 512, 8) / "size");
                  },
                  loop0,
                  imageWindow(Range{512, Range::unbounded})},
        SysfsCase{{"a loop device with nothing attached"},
                  [](const SysfsTree& tree) { tree.freeLoop(loop0, "loop0"); },
                  loop0,
                  answersBottom()},
        SysfsCase{{"a loop device whose uevent tells another's numbers"},
                  [](const SysfsTree& tree) {
                      // The dev attribute still says 7:0 and only the uevent disagrees, so this
                      // shows that its numbers are compared with the device asked too.
                      SysfsTree::write(tree.loop(loop0, "loop0", tree.image().string(), 0, 8) / "uevent",
                                       "MAJOR=7\nMINOR=1\nDEVNAME=loop1\n");
                  },
                  loop0,
                  fails(GuardError::otherDevice)},
        SysfsCase{{"a loop device sysfs does not list"},
                  [](const SysfsTree& tree) { tree.disk(sdb, "sdb"); },
                  loop0,
                  hasNoEntry()},
        SysfsCase{{"a loop device over a file that was deleted"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", tree.image().string() + " (deleted)", 0, 8); },
                  loop0,
                  fails(GuardError::lostLoopFile)},
        // The mark stripped, the path leads to a file as it now stands, not the one attached.
        SysfsCase{{"a loop device over a deleted file whose path now holds another"},
                  [](const SysfsTree& tree) {
                      tree.loop(loop0, "loop0", tree.image().string() + " (deleted)", 0, 8);
                      // The path now opens just as sysfs gives it, and the image is still there
                      // without the mark. Neither may stand for the file attached.
                      SysfsTree::write(tree.image().string() + " (deleted)", "");
                  },
                  loop0,
                  fails(GuardError::lostLoopFile)},
        SysfsCase{
            {"a loop device over a file that cannot be found"},
            [](const SysfsTree& tree) { tree.loop(loop0, "loop0", (tree.sysfs() / "missing").string(), 0, 8); },
            loop0,
            failsOverFile(GuardError::lostLoopFile, [](const SysfsTree& tree) { return tree.sysfs() / "missing"; })},
        SysfsCase{{"a loop device whose offset cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "loop/offset");
                      // Without its offset the window has no beginning. The failure is told
                      // instead of taking 0, which would be a wrong place in the file.
                      fs::create_directory(loop / "loop/offset");
                  },
                  loop0,
                  fails(GuardError::notAnAttribute)},
        SysfsCase{{"a loop device whose size limit cannot be read"},
                  [](const SysfsTree& tree) {
                      // The size is known here, and yet a limit that cannot be read fails the
                      // answer: it is not passed over because the size would do.
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "loop/sizelimit");
                      fs::create_directory(loop / "loop/sizelimit");
                  },
                  loop0,
                  fails(GuardError::notAnAttribute)},
        SysfsCase{{"a partition of a loop device"},
                  [](const SysfsTree& tree) {
                      // The start of 2 sectors is 1 KiB, and 4 sectors more end at 3 KiB. The
                      // answer names loop0 and not the image, since one question goes down one
                      // layer.
                      tree.partition(loop0p1, tree.loop(loop0, "loop0", tree.image().string(), 0, 8), "loop0p1", 2, 4);
                  },
                  loop0p1,
                  answers(beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true})},
        // With the loop driver's max_part set, its partitions share its major.
        SysfsCase{{"a partition of a loop device under the loop driver's own major"},
                  [](const SysfsTree& tree) {
                      // The loop device itself begins 512 bytes into the image, but the
                      // partition's range stays 1 KiB to 3 KiB: it is counted within loop0, and
                      // the offset belongs to the layer below. The partition has no uevent or loop
                      // directory, so its mark must decide what it is.
                      tree.partition(loop1, tree.loop(loop0, "loop0", tree.image().string(), 512, 8), "loop0p1", 2, 4);
                  },
                  loop1,
                  answers(beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true})},
        SysfsCase{{"a loop device whose partition mark cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      // freeLoop writes no mark, so the link needs nothing removed first. A mark
                      // that cannot be read leaves open whether this is a partition, and the
                      // device may not be taken for a whole one.
                      fs::create_symlink("partition", loop / "partition");
                  },
                  loop0,
                  fails(ELOOP)}));

// These rows fix how an attribute is opened and read: within the tree's mount, as a regular file
// and up to a limit, so that no entry can make the reader wait or read for ever.
INSTANTIATE_TEST_SUITE_P(
    Attributes, SysfsReading,
    // A link out of the tree is never followed, whatever it leads to.
    testing::Values(SysfsCase{{"an attribute that is a link to a device that never ends"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  fs::remove(partition / "start");
                                  // The link leaves the tree's mount, so it is refused as covered
                                  // before the endless zeros can be read.
                                  fs::create_symlink("/dev/zero", partition / "start");
                              },
                              sda1,
                              fails(GuardError::coveredSysfs)},
                    SysfsCase{{"an attribute that is a FIFO no one writes"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  fs::remove(partition / "start");
                                  // A plain open of a FIFO for reading waits for a writer, so a
                                  // reader that did so would hang this test. ASSERT_EQ returns
                                  // from this function alone: were mkfifo to fail, the test would
                                  // be marked failed but still go on.
                                  ASSERT_EQ(::mkfifo((partition / "start").c_str(), 0600), 0);
                              },
                              sda1,
                              fails(GuardError::notAnAttribute)},
                    SysfsCase{{"an attribute longer than any the kernel writes"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  // 70,000 zeros and a newline are more than the 64 KiB, or 65,536
                                  // bytes, that the next row still has read. The text is refused,
                                  // not cut off and taken for a start of 0.
                                  SysfsTree::write(partition / "start", std::string(70'000, '0') + "\n");
                              },
                              sda1,
                              fails(GuardError::endlessAttribute)},
                    SysfsCase{{"an attribute just short of the longest"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  // 65,531 zeros, four digits and a newline come to exactly 65,536
                                  // bytes. The digits stand at the very end, so a reader that
                                  // stopped early would see another start than 2048.
                                  SysfsTree::write(partition / "start", std::string((64 * KiB) - 5, '0') + "2048\n");
                              },
                              sda1,
                              answers(beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true})}));

// A file or directory elsewhere than the tree's own mount, as a file or tmpfs mounted over a
// part of sysfs lies: proc's are on a mount of their own, whatever the temporary directory is.
const fs::path elsewhereFile = "/proc/sys/kernel/ostype";
// Holds real entries, so that a reader who did follow a link here would get a plausible listing
// and not an error that hides the mistake.
const fs::path elsewhereDirectory = "/proc/sys/kernel";

// Mounting over a part of the tree would take privileges, so a link to a place on another mount
// stands in for it: following the path crosses from one mount to another in the same way.
INSTANTIATE_TEST_SUITE_P(
    Covered, SysfsReading,
    testing::Values(SysfsCase{{"a partition whose size lies on another mount"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  fs::remove(partition / "size");
                                  // The file behind the link can be read but holds no number. Had
                                  // it been read, the row would get an empty range, as for a size
                                  // that makes no sense, and not this failure.
                                  fs::create_symlink(elsewhereFile, partition / "size");
                              },
                              sda1,
                              fails(GuardError::coveredSysfs)},
                    SysfsCase{{"a mapped device whose list of devices beneath lies on another mount"},
                              [](const SysfsTree& tree) {
                                  // device() leaves slaves unmade, so that the link can take that
                                  // name.
                                  const fs::path mapped = tree.device(mapped0, "dm-0");
                                  fs::create_directory_symlink(elsewhereDirectory, mapped / "slaves");
                              },
                              mapped0,
                              fails(GuardError::coveredSysfs)},
                    SysfsCase{{"a device sysfs does not list, its list of devices on another mount"},
                              [](const SysfsTree& tree) {
                                  fs::remove_all(tree.sysfs() / "dev/block");
                                  // The listing tells an unlisted device from a sysfs that is not
                                  // there. This directory has entries, none of them sda's, so a
                                  // reader who believed it would wrongly answer that sda has no
                                  // entry.
                                  fs::create_directory_symlink(elsewhereDirectory, tree.sysfs() / "dev/block");
                              },
                              sda,
                              fails(GuardError::coveredSysfs)},
                    SysfsCase{{"a loop device whose file's name lies on another mount"},
                              [](const SysfsTree& tree) {
                                  const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                                  fs::remove(loop / "loop/backing_file");
                                  // The link's target is readable text, which would be taken for
                                  // the name of the attached file if the reader followed it.
                                  fs::create_symlink(elsewhereFile, loop / "loop/backing_file");
                              },
                              loop0,
                              fails(GuardError::coveredSysfs)},
                    SysfsCase{{"a loop device with nothing attached, its directory on another mount"},
                              [](const SysfsTree& tree) {
                                  // No loop device is built: the entry leads straight to a
                                  // directory without a backing_file. Taken at its word, that
                                  // would mean nothing is attached and the device is a bottom
                                  // layer.
                                  fs::create_directory_symlink(elsewhereDirectory, tree.sysfs() / "dev/block/7:0");
                              },
                              loop0,
                              fails(GuardError::coveredSysfs)}));

// Here the name, the size and the uevent of a loop device are spoiled one at a time, while the
// other attributes stay as loop() wrote them.
INSTANTIATE_TEST_SUITE_P(
    ByName, SysfsReading,
    testing::Values(
        // Nothing but a file or a device is attached: the name leads elsewhere now.
        SysfsCase{{"a loop device whose file's name leads to a directory"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", tree.sysfs().string(), 0, 8); },
                  loop0,
                  fails(GuardError::lostLoopFile)},
        SysfsCase{{"a loop device whose file's name cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "loop/backing_file");
                      fs::create_directory(loop / "loop/backing_file");
                  },
                  loop0,
                  fails(GuardError::notAnAttribute)},
        SysfsCase{{"a loop device whose size cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "size");
                      // Unlike a size that is absent, which leaves the limit to bound the window,
                      // one that is present and unreadable fails the answer.
                      fs::create_directory(loop / "size");
                  },
                  loop0,
                  fails(GuardError::notAnAttribute)},
        SysfsCase{{"a loop device whose uevent cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "uevent");
                      // The numbers in the uevent are checked against the device asked, so a
                      // uevent that cannot be read is a failure even though the name in
                      // backing_file would lead to the image.
                      fs::create_directory(loop / "uevent");
                  },
                  loop0,
                  fails(GuardError::notAnAttribute)},
        // Every block device has one.
        SysfsCase{{"a loop device with no uevent"},
                  [](const SysfsTree& tree) {
                      fs::remove(tree.loop(loop0, "loop0", tree.image().string(), 0, 8) / "uevent");
                  },
                  loop0,
                  fails(GuardError::unshownDevice)}));

TEST(SysfsReadingOfAnotherType, BelievesNoTreeThatIsNotOfTheTypeExpected)
{
    const SysfsTree tree;
    tree.disk(sda, "sda");

    // With the tree's own types this disk would be answered as a bottom layer, so the types handed
    // over here are the one thing that can make it fail.
    const Answer<Beneath> answer = tree.kernelOfTypes(SYSFS_MAGIC, PROC_SUPER_MAGIC).beneath(sda, -1);

    EXPECT_EQ(answer, Answer<Beneath>::failed(guardError(GuardError::notSysfs), {sda, ""}));
}

// Run again with listings failing (tests/CMakeLists.txt), aimed at the mapped device's list of
// devices beneath it alone, so that the test's own directory is still removed.
TEST(SysfsListing, FailsWhereItsReadingFails)
{
    const SysfsTree tree;
    const fs::path mapped = tree.disk(mapped0, "dm-0");
    linkWithin(tree.disk(sdb, "sdb"), mapped / "slaves/sdb");
    // One body serves both runs: the variable tells whether listings are made to fail in this one,
    // and so which of the two outcomes below to expect.
    const bool failing = std::getenv("FAULT_READDIR_ERROR") != nullptr;
    // Set only now, since the path is known only once the tree is built, and before the question,
    // which is the one listing meant to fail.
    ASSERT_EQ(::setenv("FAULT_READDIR_DIRECTORY", (mapped / "slaves").c_str(), 1), 0);

    const Answer<Beneath> answer = tree.kernel().beneath(mapped0, -1);

    // Aimed at nothing from here on, so that the test's directory can be listed to be removed.
    ::setenv("FAULT_READDIR_DIRECTORY", "", 1);
    if (failing) {
        // A listing that breaks off must come back as the error itself, not as a list of the
        // devices read so far.
        ASSERT_TRUE(answer.error());
        EXPECT_EQ(answer.error().message(), "Input/output error");
    } else {
        ASSERT_TRUE(answer.value()) << answer.error().message();
        EXPECT_TRUE(*answer.value() == Beneath{beneath::WholeDevices{{sdb}}});
    }
}

// Run again on a kernel without openat2 (tests/CMakeLists.txt), where no path of the tree can be
// followed within one mount.
TEST(SysfsWalk, CannotBeToldWhereTheKernelCannotKeepAPathWithinOneMount)
{
    const SysfsTree tree;
    tree.disk(sda, "sda");
    const bool withoutOpenat2 = std::getenv("FAULT_OPENAT2_ERROR") != nullptr;

    const Answer<Beneath> answer = tree.kernel().beneath(sda, -1);

    // Even a plain disk, the simplest question there is, must fail without openat2: the reader may
    // not fall back to following the path with no check on the mounts it crosses.
    EXPECT_EQ(answer, withoutOpenat2 ? Answer<Beneath>::failed(guardError(GuardError::unconfinedWalk), {sda, ""})
                                     : Answer<Beneath>{beneath::Bottom{}});
}

// A loop device over a file of a file system with an anonymous number, as a memory file is: the
// mount table of the test's making tells of that file system, or the file is asked itself.
class SysfsReadingOfALoopsFile : public testing::TestWithParam<std::string> {};

TEST_P(SysfsReadingOfALoopsFile, FindsThatAMemoryFileLiesOnNoDevice)
{
    const SysfsTree tree;
    // Has to stay open until the kernel has answered, because the name given as the backing file,
    // /proc/self/fd and its number, leads to the file only as long as the descriptor is held.
    const Descriptor memory{::memfd_create("image", MFD_CLOEXEC)};
    struct stat info {};
    ASSERT_EQ(::fstat(memory.get(), &info), 0);
    // The test means something only for an anonymous number, one with major 0. With any other, the
    // file's own device would be the answer and the table would not matter.
    ASSERT_EQ(major(info.st_dev), 0U) << "a memory file with a device number of its own";
    tree.loop(loop0, "loop0", "/proc/self/fd/" + std::to_string(memory.get()), 0, 8);
    std::string table = GetParam();
    // The rows are written before the memory file exists, so NUMBER holds the place of its number.
    // The rows without the word go into the table as they are.
    if (const std::size_t at = table.find("NUMBER"); at != std::string::npos) {
        table.replace(at, 6, SysfsTree::numbers(info.st_dev));
    }
    SysfsTree::write(tree.mountTable(), table);

    const Answer<Beneath> answer = tree.kernel().beneath(loop0, -1);

    ASSERT_TRUE(answer.value()) << answer.error().message();
    // get_if takes a pointer and gives null for another kind of layer, so a wrong kind ends the
    // test at the next line instead of throwing.
    const auto* file = std::get_if<beneath::FileRange>(answer.value());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file, identityOf(info));
    // The devices are an answer within the answer: the range can be told while they cannot. An
    // empty list is a value too, and says that the file lies on no device.
    ASSERT_TRUE(file->fileSystemDevices.value()) << file->fileSystemDevices.error().message();
    EXPECT_TRUE(file->fileSystemDevices.value()->empty());
}

// The first row has the optional field shared:5 before the lone dash, so the type must be found by
// the dash and not by counting fields. The second tells of another file system and the third of
// none, and both leave the file to be asked.
INSTANTIATE_TEST_SUITE_P(AnonymousNumbers, SysfsReadingOfALoopsFile,
                         testing::Values("36 25 NUMBER / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n",
                                         "36 25 0:99999 / /run rw - tmpfs tmpfs rw\n", ""));

// A descriptor of another driver's disk is never asked the loop driver's question, which that
// driver may answer as it likes: here a regular file would answer ENOTTY.
TEST(SysfsReadingThroughADescriptor, AsksOnlyALoopDeviceWhatIsBehindIt)
{
    const SysfsTree tree;
    tree.disk(sda, "sda");
    const Descriptor stand{::open(tree.image().c_str(), O_RDONLY | O_CLOEXEC)};

    // The result has to match the one given without a descriptor. Were the regular file asked as a
    // loop device, its error would show up here in place of a value.
    const Answer<Beneath> answer = tree.kernel().beneath(sda, stand.get());

    ASSERT_TRUE(answer.value()) << answer.error().message();
    EXPECT_TRUE(std::holds_alternative<beneath::Bottom>(*answer.value()));
}

// A loop device's partition answers for its place in the loop device from sysfs, which the
// loop device itself, asked through the partition's descriptor, would answer for the whole.
TEST(SysfsReadingThroughADescriptor, PlacesALoopDevicesPartitionWithinItWithoutAskingTheLoopDevice)
{
    const SysfsTree tree;
    // The partition carries the loop major, 7, so neither its number nor the open descriptor may
    // lead the reader to ask for the file behind it. Its mark in sysfs has to come first.
    tree.partition(loop1, tree.loop(loop0, "loop0", tree.image().string(), 0, 8), "loop0p1", 2, 4);
    const Descriptor stand{::open(tree.image().c_str(), O_RDONLY | O_CLOEXEC)};

    const Answer<Beneath> answer = tree.kernel().beneath(loop1, stand.get());

    ASSERT_TRUE(answer.value()) << answer.error().message();
    EXPECT_TRUE((*answer.value() == Beneath{beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true}}));
}

// Two memory files, whose file system has an anonymous number, and a loop device's sysfs that
// names the one attached, with no node to ask it by: the name sysfs gives stands in.
struct LoopFiles {
    SysfsTree tree;
    // Declared after the tree and opened before the constructor's body, which writes this
    // descriptor's number into sysfs. The file is found through that number, so it lives as long
    // as the object.
    Descriptor attached{::memfd_create("attached", MFD_CLOEXEC)};

    // Two sectors from offset 0 make the range of 0 to 1024 bytes that fileSystemDevices checks.
    LoopFiles() { tree.loop(loop0, "loop0", name(attached), 0, 2); }

    [[nodiscard]] static FileIdentity identity(const Descriptor& file)
    {
        // Asks through the descriptor, not the name, so the expected identity does not depend on
        // the path that the kernel under test follows.
        struct stat info {};
        return ::fstat(file.get(), &info) == 0 ? identityOf(info) : FileIdentity{};
    }

    [[nodiscard]] static std::string name(const Descriptor& file)
    {
        // A memory file is in no directory, so this link of the process's own is the path by which
        // it can be opened.
        return "/proc/self/fd/" + std::to_string(file.get());
    }

    // What the kernel answers of the loop device, told it lies over the memory file.
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(const TreeKernel& kernel) const
    {
        const Answer<Beneath> answer = kernel.beneath(loop0, -1);
        // Null both where there is no value and where the layer is of another kind, so the one
        // check below covers the two.
        const auto* file = answer.value() != nullptr ? std::get_if<beneath::FileRange>(answer.value()) : nullptr;
        if (file == nullptr) {
            // ASSERT cannot be used in a function that returns a value. The failure is recorded
            // here, and the answer returned is one that no test expects.
            ADD_FAILURE() << "not a range of a file: " << testing::PrintToString(answer);
            return Answer<std::vector<dev_t>>::failed(guardError(GuardError::unexplained));
        }
        EXPECT_EQ(file->file, identity(attached));
        EXPECT_EQ(file->bytes, (Range{0, 1024}));
        return file->fileSystemDevices;
    }
};

// The devices a loop device's file lies on, where its file system's number is anonymous: the
// mount table tells them, or the file is asked.
struct MountTableCase : tables::Described {
    // Gets the files and not a finished text, because a line of the table must hold the memory
    // file's number, which is known only when the test runs.
    std::function<void(const LoopFiles&)> mountTable;
    // Written without a subject: the test adds loop0 and the file's name, which holds a descriptor
    // number.
    Answer<std::vector<dev_t>> expected;
};

class SysfsLoopFileSystem : public testing::TestWithParam<MountTableCase> {};

TEST_P(SysfsLoopFileSystem, TellsWhereALoopDevicesFileLies)
{
    const MountTableCase& c = GetParam();
    const LoopFiles files;
    ASSERT_TRUE(isAnonymous(LoopFiles::identity(files.attached).fileSystem)) << "a memory file with a device number";
    // The tree starts with an empty table, and the row changes it before the kernel reads it. A
    // row that does nothing here tests the empty one.
    c.mountTable(files);

    EXPECT_EQ(files.fileSystemDevices(files.tree.kernel()),
              c.expected.concerning({loop0, LoopFiles::name(files.attached)}));
}

std::string tmpfsLine(const FileIdentity& file)
{
    // The number in the third field is what the file's file system is looked up by, and the type
    // after the dash is what tells that a tmpfs lies on no device.
    return "36 25 " + numbersOf(file.fileSystem) + " / /run rw - tmpfs tmpfs rw\n";
}

void writeTable(const LoopFiles& files, const std::string& table)
{
    // Replaces the whole table, so a row that wants several lines has to pass them in one text.
    SysfsTree::write(files.tree.mountTable(), table);
}

// A table that is absent or does not settle the matter leaves the file itself to be asked, which
// for a memory file gives no devices. A table that is there but unreadable, or not on proc's
// mount, is a failure instead.
INSTANTIATE_TEST_SUITE_P(
    AnonymousNumbers, SysfsLoopFileSystem,
    testing::Values(
        MountTableCase{{"an empty mount table, the file asked"}, [](const LoopFiles&) {}, std::vector<dev_t>{}},
        MountTableCase{{"a tmpfs the mount table tells"},
                       [](const LoopFiles& f) { writeTable(f, tmpfsLine(LoopFiles::identity(f.attached))); },
                       std::vector<dev_t>{}},
        MountTableCase{{"a btrfs the mount table tells, the file asked"},
                       [](const LoopFiles& f) {
                           // The line names /dev/sdb, but a btrfs may span several devices, so the
                           // source in the table is not taken for the answer. The file is asked,
                           // and the expected list is empty.
                           writeTable(f, "36 25 " + numbersOf(LoopFiles::identity(f.attached).fileSystem) +
                                             " / /home rw - btrfs /dev/sdb rw\n");
                       },
                       std::vector<dev_t>{}},
        // 1,200 mounts, as on a busy container host: longer than any sysfs attribute.
        MountTableCase{{"a tmpfs at the end of a mount table of 90 KB"},
                       [](const LoopFiles& f) {
                           std::string table;
                           for (int mount = 0; mount < 1200; ++mount) {
                               // The numbers run from 0:100000 to 0:101199, to stand for other
                               // file systems, and the lines together pass the 64 KiB at which
                               // attributes are cut off.
                               table += std::to_string(100 + mount) + " 25 0:" + std::to_string(100000 + mount) +
                                        " / /var/lib/containers/" + std::to_string(mount) +
                                        " rw - overlay overlay rw\n";
                           }
                           // The line looked for comes last, so the whole table has to be read to
                           // reach it.
                           writeTable(f, table + tmpfsLine(LoopFiles::identity(f.attached)));
                       },
                       std::vector<dev_t>{}},
        MountTableCase{
            {"no mount table"}, [](const LoopFiles& f) { fs::remove(f.tree.mountTable()); }, std::vector<dev_t>{}},
        MountTableCase{{"a mount table that is not a file"},
                       [](const LoopFiles& f) {
                           // create_directory does not replace a file, so the empty table has to
                           // go first.
                           fs::remove(f.tree.mountTable());
                           fs::create_directory(f.tree.mountTable());
                       },
                       Answer<std::vector<dev_t>>::failed(guardError(GuardError::unreadableMountTable))},
        // As a file mounted over the mount table would: it lies on another mount than proc.
        MountTableCase{{"a mount table that lies elsewhere"},
                       [](const LoopFiles& f) {
                           fs::remove(f.tree.mountTable());
                           fs::create_symlink("/proc/sys/kernel/ostype", f.tree.mountTable());
                       },
                       Answer<std::vector<dev_t>>::failed(guardError(GuardError::foreignMountTable))}));

TEST(SysfsLoopFileSystem, BelievesNoMountTableOutsideProc)
{
    const LoopFiles files;
    writeTable(files, tmpfsLine(LoopFiles::identity(files.attached)));
    // Gives sysfs the type it really has, so the loop device is read as usual and proc alone is of
    // an unexpected type.
    const FileSystemType tree = typeOf(files.tree.sysfs());

    // The range of the file is still told, as fileSystemDevices checks on the way; the failure is
    // in the devices within it. The table holds a line that would settle the question, so it is
    // refused for where it lies and not for what it says.
    EXPECT_EQ(files.fileSystemDevices(files.tree.kernelOfTypes(tree, PROC_SUPER_MAGIC)),
              Answer<std::vector<dev_t>>::failed(guardError(GuardError::foreignMountTable),
                                                 {loop0, LoopFiles::name(files.attached)}));
}

}  // namespace
