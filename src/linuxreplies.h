#pragma once

#include "kernel.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <vector>

// Declared in <linux/loop.h> and <linux/btrfs.h>, which only the calls that fill them include.
struct loop_info64;
struct btrfs_ioctl_fs_info_args;

/// What Linux's replies mean, apart from the calls that get them.
///
/// Each function is given what a system call, sysfs or proc answered and asks nothing itself,
/// so that a test run by any user can give it any answer the kernel may give. They come in the
/// order linuxkernel.h asks: a path of sysfs or proc, a descriptor, the devices a file's file
/// system lies on, a block device and what lies beneath it, a loop device, the file behind a
/// loop device, and a terminal. An attribute is given as it was read: its text, no entry where
/// it is missing, or why it could not be read. An errno is given to a function named for what
/// it means, ...Or, which answers that or else the failure itself.

// A path of sysfs or proc.

/// The type of a file system, as statfs tells it.
using FileSystemType = decltype(statfs::f_type);

/// Why a tree the kernel writes, such as sysfs, is not to be believed at its root: where statfs
/// tells another type than expected, notOfType; otherwise nothing.
[[nodiscard]] std::error_code whyNotOfType(FileSystemType told, FileSystemType expected, GuardError notOfType);

/// Whether a path of such a tree, resolved beneath its root and never across a mount, is asked
/// again after its attempt-th try failed with errorNumber: EAGAIN says that a mount or a rename
/// elsewhere on the system came while a ".." of the path was followed, and the kernel could not
/// rule out an escape; it is asked again a bounded number of times.
[[nodiscard]] bool asksAgain(int errorNumber, int attempt);

/// The root of such a tree could not be opened: where there is nothing there (ENOENT, ENOTDIR),
/// the tree is not there, and so not of its type; any other reason is the system's.
template <typename Value>
[[nodiscard]] Answer<Value> notOfTypeOr(std::error_code why, GuardError notOfType)
{
    return why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory
               ? Answer<Value>::failed(guardError(notOfType))
               : Answer<Value>::failed(why);
}

/// A path of such a tree that leads nowhere (ENOENT, ENOTDIR) is no entry; one that crosses into
/// another mount, or out of the tree (EXDEV), is covered; a kernel that cannot resolve a path
/// within one mount (ENOSYS, before Linux 5.6) cannot tell a walk.
template <typename Value>
[[nodiscard]] Answer<Value> noEntryOrCoveredOr(std::error_code why, GuardError covered)
{
    if (why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory) {
        return Answer<Value>::none();
    }
    if (why == std::errc::cross_device_link) {
        return Answer<Value>::failed(guardError(covered));
    }
    if (why == std::errc::function_not_supported) {
        return Answer<Value>::failed(guardError(GuardError::unconfinedWalk));
    }
    return Answer<Value>::failed(why);
}

/// Why a file read as an attribute of such a tree, of the file type bits given, is none: where
/// it is not a regular file, as a FIFO, a device or a directory is not; otherwise nothing.
[[nodiscard]] std::error_code whyNotAnAttribute(mode_t type);

// A descriptor.

/// Which file fstat or stat told of.
[[nodiscard]] FileIdentity identityOf(const struct stat& info);

/// What fstat tells of a descriptor, writable where fcntl's status flags open it for writing.
[[nodiscard]] FileStatus statusOf(const struct stat& info, int statusFlags);

/// A descriptor that fcntl or fstat find closed (EBADF) is not open.
[[nodiscard]] Answer<FileStatus> notOpenOr(std::error_code why);

// The devices a file's file system lies on.

/// Whether a number is anonymous, as a file system's is where it has no device of its own: a
/// tmpfs's, or a btrfs's, whose devices its number does not name.
[[nodiscard]] bool isAnonymous(dev_t number);

/// The devices a file system with a number of its own lies on: that device alone; no entry for
/// one with an anonymous number, which only it, or the mount table, can tell.
[[nodiscard]] Answer<std::vector<dev_t>> devicesOfItsNumber(dev_t fileSystem);

/// Whether statfs's type is a btrfs's, the one file system with an anonymous number that lies
/// on devices.
[[nodiscard]] bool isBtrfs(FileSystemType type);

/// What BTRFS_IOC_FS_INFO answered: the btrfs's id, as sysfs names its directory, and how many
/// devices it says it lies on, a missing one of a degraded btrfs among them.
struct BtrfsInfo {
    std::string id;
    std::uint64_t devices = 0;

    [[nodiscard]] bool operator==(const BtrfsInfo&) const = default;
};

[[nodiscard]] BtrfsInfo btrfsInfoOf(const btrfs_ioctl_fs_info_args& info);

/// The devices a file system with an anonymous number lies on, by what the file system told of
/// itself: none, unless it is a btrfs, whose devices sysfs lists; no entry for a btrfs.
[[nodiscard]] Answer<std::vector<dev_t>> devicesOfAnonymous(const Answer<BtrfsInfo>& btrfs);

/// The devices a btrfs lies on: those sysfs lists, where it lists at least as many as the btrfs
/// says it has; fewer cannot be told from a list hidden in part.
[[nodiscard]] Answer<std::vector<dev_t>> btrfsDevices(const BtrfsInfo& info, const Answer<std::vector<dev_t>>& listed);

// A block device, and what lies beneath it.

/// A device's number as sysfs and the mount table write it, "MAJOR:MINOR".
[[nodiscard]] std::string numbersOf(dev_t device);

/// A device's number as an attribute writes it: where the attribute is missing, as from a
/// device's directory that sysfs lists without showing it in full, unshown; where it is no
/// number, untold.
[[nodiscard]] Answer<dev_t> deviceNumberIn(const Answer<std::string>& attribute);

/// Whether sysfs lists device, by the dev attribute of its entry in dev/block: listed (true)
/// where it tells that number, and another device where it tells another; no entry where it is
/// missing, so that the entry itself must be asked.
[[nodiscard]] Answer<bool> isListedBy(dev_t device, const Answer<std::string>& number);

/// Whether sysfs lists a device whose entry in dev/block shows no dev attribute, by whether that
/// entry is there at all: where it is not, sysfs does not list the device (no entry); where it
/// is, as a link that leads nowhere, the device is not shown in full.
[[nodiscard]] Answer<bool> isListedWithoutNumber(const Answer<bool>& entry);

/// What a device that sysfs does not list means, by sysfs's list of every block device: no
/// entry, where it lists some; where it lists none, no sysfs, since a machine with files has
/// devices.
[[nodiscard]] Answer<Beneath> unlistedDevice(const Answer<std::vector<std::string>>& blockDevices);

/// Whether sysfs marks a device as a partition, by its partition attribute.
[[nodiscard]] Answer<bool> isPartition(const Answer<std::string>& mark);

/// Whether a block device is the loop driver's: a loop device, or one of its partitions where
/// the driver numbers them under its own major.
[[nodiscard]] bool isLoopDriversDevice(dev_t device);

/// What a device that sysfs lists is, by its number and its partition mark: a partition, placed
/// within its disk; a loop device, which tells what lies beneath it itself; or any other disk,
/// which lists the devices it lies on.
enum class DeviceKind { partition, loopDevice, disk };

[[nodiscard]] DeviceKind kindOf(dev_t device, bool partition);

/// An attribute's decimal number; no entry where it is missing or no such number.
[[nodiscard]] Answer<std::uint64_t> numberIn(const Answer<std::string>& attribute);

/// An attribute's count of 512-byte sectors, in bytes; no entry where it is missing, no number,
/// or more than 64 bits of bytes.
[[nodiscard]] Answer<std::uint64_t> sectorsIn(const Answer<std::string>& attribute);

/// The bytes of what lies beneath that a window shows, as a partition shows its disk or a loop
/// device its file: size bytes from start; where either is not told, it may lie anywhere there.
[[nodiscard]] Range windowBytes(std::optional<std::uint64_t> start, std::optional<std::uint64_t> size);

/// What sysfs gives of a partition: its disk's number (the disk's dev attribute), and its own
/// start and size in sectors.
struct PartitionAttributes {
    Answer<std::string> disk;
    Answer<std::string> start;
    Answer<std::string> size;
};

/// What lies beneath a partition, placed within its disk; where its start or size is not told,
/// anywhere in the disk.
[[nodiscard]] Answer<Beneath> partitionBeneath(const PartitionAttributes& partition);

/// The devices whose numbers a list gives, as sysfs lists those beneath a mapped device or a
/// btrfs's, each read from its dev attribute.
[[nodiscard]] Answer<std::vector<dev_t>> listedDevices(const std::vector<Answer<std::string>>& numbers);

/// What lies beneath a disk, by the list of the devices it lies on (its slaves): the bottom for
/// none, the whole of each, as a mapped device lies on those it is built on, for some. Every
/// disk has the list, if only an empty one: where it is missing, the disk is not shown in full.
[[nodiscard]] Answer<Beneath> wholeDisksBeneath(const Answer<std::vector<dev_t>>& listed);

// A loop device.

/// The name of a loop device's node in the device directory, as its uevent gives it: no entry
/// where it gives none, or one that could lead out of that directory. The uevent is believed
/// only where its MAJOR and MINOR are device's own: where they are another's, that is another
/// device; where the uevent or its numbers are missing, the device is not shown in full.
[[nodiscard]] Answer<std::string> nodeNameOf(dev_t device, const Answer<std::string>& uevent);

/// The node of a loop device could not be opened: where there is no such node, this user may not
/// open it, or no driver is behind it, the name sysfs gives its file stands in (no entry); any
/// other reason, a shortage of descriptors or memory among them, is the system's.
template <typename Value>
[[nodiscard]] Answer<Value> noNodeOr(std::error_code why)
{
    for (const std::errc nameStandsIn :
         {std::errc::no_such_file_or_directory, std::errc::not_a_directory, std::errc::permission_denied,
          std::errc::operation_not_permitted, std::errc::no_such_device_or_address, std::errc::no_such_device}) {
        if (why == nameStandsIn) {
            return Answer<Value>::none();
        }
    }
    return Answer<Value>::failed(why);
}

/// Whether a node, as fstat told of it, is the block device numbered device.
[[nodiscard]] bool isNodeOf(const struct stat& node, dev_t device);

/// What a loop device lies over, as it or sysfs tells.
struct LoopStatus {
    dev_t device = 0;   ///< The block device it lies over; 0 where it lies over a file.
    FileIdentity file;  ///< The file it lies over, where device is 0.
    /// Where its bytes start in what it lies over; where that is not told, they may start anywhere.
    std::optional<std::uint64_t> offset;
    std::uint64_t sizeLimit = 0;  ///< The most bytes it shows; 0 for no limit.

    [[nodiscard]] bool liesOverAFile() const { return device == 0; }
    [[nodiscard]] bool operator==(const LoopStatus&) const = default;
};

/// What LOOP_GET_STATUS64 answered.
[[nodiscard]] LoopStatus loopStatusOf(const loop_info64& info);

/// LOOP_GET_STATUS64's ENXIO is a loop device with nothing attached, the bottom of its stack.
[[nodiscard]] Answer<Beneath> nothingAttachedOr(std::error_code why);

/// The name sysfs gives a loop device's file, by its backing_file attribute, where the name must
/// stand in for the loop device's own answer: no entry where it has none, as a loop device with
/// nothing attached has not; a file that was deleted is shown by its last name and a mark,
/// which lead elsewhere or nowhere, and cannot be found.
[[nodiscard]] Answer<std::string> loopFileName(const Answer<std::string>& backing);

/// The name sysfs gives a loop device's file, or the file itself, leads nowhere (ENOENT,
/// ENOTDIR): the file cannot be found; any other reason is the system's.
template <typename Value>
[[nodiscard]] Answer<Value> lostLoopFileOr(std::error_code why)
{
    const bool leadsNowhere = why == std::errc::no_such_file_or_directory || why == std::errc::not_a_directory;
    return Answer<Value>::failed(leadsNowhere ? guardError(GuardError::lostLoopFile) : why);
}

/// What a loop device lies over, told by the status of the file its name in sysfs leads to and
/// the offset and limit attributes sysfs gives; a loop device lies over nothing but a regular
/// file or a block device, so anything else there is not what was attached.
[[nodiscard]] Answer<LoopStatus> loopStatusNamed(const struct stat& behind, const Answer<std::string>& offset,
                                                 const Answer<std::string>& limit);

/// The bytes of what a loop device lies over that it shows: from its offset, as many as its size
/// in sysfs (shownBytes) or, where that is unknown, as its limit allows.
[[nodiscard]] Range loopBytes(const LoopStatus& status, std::optional<std::uint64_t> shownBytes);

/// What lies beneath a loop device that told status of itself, showing as many sectors as its
/// size attribute gives: a range of the device it lies over, or of its file, whose file system
/// lies on fileSystemDevices.
[[nodiscard]] Answer<Beneath> loopBeneath(const LoopStatus& status, const Answer<std::string>& size,
                                          const Answer<std::vector<dev_t>>& fileSystemDevices);

// The file behind a loop device.

/// The type of the file system a mount table, as /proc/self/mountinfo writes it, shows with
/// number; no entry if it shows none. A table read as an attribute that is not a file, or
/// longer than any real one, cannot be read.
[[nodiscard]] Answer<std::string> mountedType(const Answer<std::string>& table, dev_t number);

/// The devices a loop device's file's file system, with an anonymous number, lies on, by the
/// type the mount table shows it with: none for any but a btrfs, whose files carry numbers of
/// their own that the table does not show; no entry, where the file itself must be asked, for
/// a btrfs or a file system the table does not show, as one mounted in another namespace.
[[nodiscard]] Answer<std::vector<dev_t>> devicesByMountedType(const Answer<std::string>& type);

/// The name sysfs gives the file of a loop device that told it is attached, taken as it is: the
/// file it leads to is asked, and must be that file. Where sysfs gives none, the file cannot be
/// found.
[[nodiscard]] Answer<std::string> nameOfAttachedFile(const Answer<std::string>& backing);

/// Why the file a loop device's name leads to, as fstat told of it, is not the file the loop
/// device told it lies over, attached: that file cannot be found; empty where it is.
[[nodiscard]] std::error_code whyNotTheLoopsFile(const struct stat& reached, const FileIdentity& attached);

// A terminal.

/// TIOCGDEV's ENOTTY and EINVAL are no terminal; so is EIO, the answer of a descriptor whose
/// terminal was hung up, which reaches no terminal any more.
[[nodiscard]] Answer<dev_t> noTerminalOr(std::error_code why);

/// TIOCGPTN's ENOTTY and EINVAL: only a master has a number of its own, so this is none.
[[nodiscard]] Answer<FileStatus> noMasterOr(std::error_code why);

/// TIOCGSID's ENOTTY, asked of a master: its other side is no session's terminal.
[[nodiscard]] Answer<bool> noSessionOr(std::error_code why);
