#pragma once

#include "kernel.h"

#include <cerrno>
#include <cstdint>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <system_error>
#include <vector>

/// What Linux's replies mean, apart from the calls that get them.
///
/// Each function is given what a system call, sysfs or proc answered and asks nothing itself,
/// so that a test run by any user can give it any answer the kernel may give. An attribute is
/// given as it was read: its text, no entry where it is missing, or why it could not be read.

/// A device's number as sysfs and the mount table write it, "MAJOR:MINOR".
[[nodiscard]] std::string numbersOf(dev_t device);

/// Whether a number is anonymous, as a file system's is where it has no device of its own: a
/// tmpfs's, or a btrfs's, whose devices its number does not name.
[[nodiscard]] bool isAnonymous(dev_t number);

/// Whether a block device is the loop driver's: a loop device, or one of its partitions where
/// the driver numbers them under its own major.
[[nodiscard]] bool isLoopDriversDevice(dev_t device);

/// Which file fstat or stat told of.
[[nodiscard]] FileIdentity identityOf(const struct stat& info);

/// What fstat tells, but whether the file is open for writing.
[[nodiscard]] FileStatus statusOf(const struct stat& info);

/// The type of a file system, as statfs tells it.
using FileSystemType = decltype(statfs::f_type);

/// Where a file lies: the mount statx numbers, where it numbers one, and its file system.
struct Placement {
    std::optional<std::uint64_t> mount;
    dev_t fileSystem = 0;

    [[nodiscard]] bool operator==(const Placement&) const = default;
};

/// What statx told of a file's place, asked for STATX_MNT_ID.
[[nodiscard]] Placement placementOf(const struct statx& info);

/// Why a tree the kernel writes, such as sysfs, is not to be believed at its root: where statfs
/// tells another type than expected, notOfType; otherwise nothing.
[[nodiscard]] std::error_code whyNotOfType(FileSystemType told, FileSystemType expected, GuardError notOfType);

/// Why a file of such a tree is not to be believed: where it lies on another mount than the
/// tree's root, as a file or directory mounted over a part of it does, covered; otherwise
/// nothing. The mount is compared where statx numbered both, the file system elsewhere.
[[nodiscard]] std::error_code whyNotOnRoot(const Placement& file, const Placement& root, GuardError covered);

/// Why a file read as an attribute of such a tree is none: where it is not a regular file, or
/// lies on another mount than the tree's root; otherwise nothing.
[[nodiscard]] std::error_code whyNotAnAttribute(const struct statx& info, const Placement& root, GuardError covered);

/// A device's number as an attribute writes it; untold where it is missing or no number.
[[nodiscard]] Answer<dev_t> deviceNumberIn(const Answer<std::string>& attribute);

/// An attribute's decimal number; no entry where it is missing or no such number.
[[nodiscard]] Answer<std::uint64_t> numberIn(const Answer<std::string>& attribute);

/// An attribute's count of 512-byte sectors, in bytes; no entry where it is missing, no number,
/// or more than 64 bits of bytes.
[[nodiscard]] Answer<std::uint64_t> sectorsIn(const Answer<std::string>& attribute);

/// Whether sysfs marks a device as a partition, by its partition attribute.
[[nodiscard]] Answer<bool> isPartition(const Answer<std::string>& mark);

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

/// What lies beneath a whole disk that lists those devices beneath it: the bottom for none, the
/// whole of each, as a mapped device lies on those it is built on, for some.
[[nodiscard]] Answer<Beneath> wholeDisksBeneath(const Answer<std::vector<dev_t>>& listed);

/// What a device that sysfs does not list means, by sysfs's list of every block device: no
/// entry, where it lists some; where it lists none, as where it is not mounted, no sysfs, since
/// a machine with files has devices.
[[nodiscard]] Answer<Beneath> unlistedDevice(const Answer<std::vector<std::string>>& blockDevices);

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
[[nodiscard]] Answer<Beneath> nothingAttachedOr(int errorNumber);

/// The name of a loop device's node in the device directory, as its uevent gives it; no entry
/// where it gives none, or one that could lead out of that directory.
[[nodiscard]] Answer<std::string> nodeName(const Answer<std::string>& uevent);

/// Whether a node, as fstat told of it, is the block device numbered device.
[[nodiscard]] bool isNodeOf(const struct stat& node, dev_t device);

/// Why the loop device cannot be asked, where its node could not be opened: empty where the
/// reason lets the name sysfs gives its file stand in, as where there is no such node, this user
/// may not open it, or no driver is behind it; any other, a shortage of descriptors or memory
/// among them, is the system's.
[[nodiscard]] std::error_code whyNodeMustBeAsked(int errorNumber);

/// The name sysfs gives a loop device's file, by its backing_file attribute: no entry where it
/// has none, as a loop device with nothing attached has not; a file that was deleted is shown by
/// its last name and a mark, which lead elsewhere or nowhere, and cannot be found.
[[nodiscard]] Answer<std::string> loopFileName(const Answer<std::string>& backing);

/// The name sysfs gives the file of a loop device that told it is attached: where sysfs gives
/// none, or the mark of a deleted file, the file cannot be found.
[[nodiscard]] Answer<std::string> nameOfAttachedFile(const Answer<std::string>& backing);

/// Why the file a loop device's name leads to, as fstat told of it, is not the file the loop
/// device told it lies over, attached: that file cannot be found; empty where it is.
[[nodiscard]] std::error_code whyNotTheLoopsFile(const struct stat& reached, const FileIdentity& attached);

/// Why the name sysfs gives a loop device's file could not be asked, by stat or by open: where
/// it leads nowhere (ENOENT, ENOTDIR), the file cannot be found; otherwise the system's reason.
[[nodiscard]] std::error_code whyLoopFileUnreached(int errorNumber);

/// What a loop device lies over, told by the status of the file its name in sysfs leads to and
/// the offset and limit attributes sysfs gives; a loop device lies over nothing but a regular
/// file or a block device, so anything else there is not what was attached.
[[nodiscard]] Answer<LoopStatus> loopStatusNamed(const struct stat& behind, const Answer<std::string>& offset,
                                                 const Answer<std::string>& limit);

/// The bytes of what a loop device lies over that it shows: from its offset, as many as its size
/// in sysfs (shownBytes) or, where that is unknown, as its limit allows.
[[nodiscard]] Range loopBytes(const LoopStatus& status, std::optional<std::uint64_t> shownBytes);

/// The bytes of what lies beneath that a window shows, as a partition shows its disk or a loop
/// device its file: size bytes from start; where either is not told, it may lie anywhere there.
[[nodiscard]] Range windowBytes(std::optional<std::uint64_t> start, std::optional<std::uint64_t> size);

/// What lies beneath a loop device that told status of itself, showing as many sectors as its
/// size attribute gives: a range of the device it lies over, or of its file, whose file system
/// lies on fileSystemDevices.
[[nodiscard]] Answer<Beneath> loopBeneath(const LoopStatus& status, const Answer<std::string>& size,
                                          const Answer<std::vector<dev_t>>& fileSystemDevices);

/// What BTRFS_IOC_FS_INFO answered: the btrfs's id, as sysfs names its directory, and how many
/// devices it says it lies on, a missing one of a degraded btrfs among them.
struct BtrfsInfo {
    std::string id;
    std::uint64_t devices = 0;

    [[nodiscard]] bool operator==(const BtrfsInfo&) const = default;
};

[[nodiscard]] BtrfsInfo btrfsInfoOf(const btrfs_ioctl_fs_info_args& info);

/// The devices a btrfs lies on: those sysfs lists, where it lists at least as many as the btrfs
/// says it has; fewer cannot be told from a list hidden in part.
[[nodiscard]] Answer<std::vector<dev_t>> btrfsDevices(const BtrfsInfo& info, const Answer<std::vector<dev_t>>& listed);

/// The devices a file system with a number of its own lies on: that device alone; no entry for
/// one with an anonymous number, which only it, or the mount table, can tell.
[[nodiscard]] Answer<std::vector<dev_t>> devicesOfItsNumber(dev_t fileSystem);

/// Whether statfs's type is a btrfs's, the one file system with an anonymous number that lies
/// on devices.
[[nodiscard]] bool isBtrfs(FileSystemType type);

/// The devices a file system with an anonymous number lies on, by what the file system told of
/// itself: none, unless it is a btrfs, whose devices sysfs lists; no entry for a btrfs.
[[nodiscard]] Answer<std::vector<dev_t>> devicesOfAnonymous(const Answer<BtrfsInfo>& btrfs);

/// The type of the file system a mount table, as /proc/self/mountinfo writes it, shows with
/// number; no entry if it shows none. A table read as an attribute that is not a file, or
/// longer than any real one, cannot be read.
[[nodiscard]] Answer<std::string> mountedType(const Answer<std::string>& table, dev_t number);

/// The devices a loop device's file's file system, with an anonymous number, lies on, by the
/// type the mount table shows it with: none for any but a btrfs, whose files carry numbers of
/// their own that the table does not show; no entry, where the file itself must be asked, for
/// a btrfs or a file system the table does not show, as one mounted in another namespace.
[[nodiscard]] Answer<std::vector<dev_t>> devicesByMountedType(const Answer<std::string>& type);

/// A missing file, or a file where a directory was expected on the way to it, is no entry.
template <typename Value>
[[nodiscard]] Answer<Value> noEntryOr(int errorNumber)
{
    return errorNumber == ENOENT || errorNumber == ENOTDIR ? Answer<Value>::none() : Answer<Value>::failed(errorNumber);
}

/// A descriptor that fcntl or fstat find closed (EBADF) is not open.
[[nodiscard]] Answer<FileStatus> notOpenOr(int errorNumber);

/// TIOCGDEV's ENOTTY and EINVAL are no terminal; so is EIO, the answer of a descriptor whose
/// terminal was hung up, which reaches no terminal any more.
[[nodiscard]] Answer<dev_t> noTerminalOr(int errorNumber);

/// TIOCGPTN's ENOTTY and EINVAL: only a master has a number of its own, so this is none.
[[nodiscard]] Answer<FileStatus> noMasterOr(int errorNumber);

/// TIOCGSID's ENOTTY, asked of a master: its other side is no session's terminal.
[[nodiscard]] Answer<bool> noSessionOr(int errorNumber);
