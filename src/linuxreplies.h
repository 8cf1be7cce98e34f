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
#include <system_error>
#include <vector>

/// What Linux's replies mean, apart from the calls that get them.
///
/// Each function is given what a system call or sysfs answered and asks nothing itself, so that
/// a test run by any user can give it any answer the kernel may give.

/// What a loop device lies over, as it or sysfs tells.
struct LoopStatus {
    dev_t device = 0;   ///< The block device it lies over; 0 where it lies over a file.
    FileIdentity file;  ///< The file it lies over, where device is 0.
    /// Where its bytes start in what it lies over; where that is not told, they may start anywhere.
    std::optional<std::uint64_t> offset;
    std::uint64_t sizeLimit = 0;  ///< The most bytes it shows; 0 for no limit.

    [[nodiscard]] bool operator==(const LoopStatus&) const = default;
};

/// What LOOP_GET_STATUS64 answered.
[[nodiscard]] LoopStatus loopStatusOf(const loop_info64& info);

/// What a loop device lies over, told by the status of the file its name in sysfs leads to and
/// the offset and limit sysfs gives; a loop device lies over nothing but a regular file or a
/// block device, so anything else there is not what was attached.
[[nodiscard]] Answer<LoopStatus> loopStatusNamed(const struct stat& behind, std::optional<std::uint64_t> offset,
                                                 std::uint64_t sizeLimit);

/// The bytes of what a loop device lies over that it shows: from its offset, as many as its size
/// in sysfs (shownBytes) or, where that is unknown, as its limit allows.
[[nodiscard]] Range loopBytes(const LoopStatus& status, std::optional<std::uint64_t> shownBytes);

/// The bytes of what lies beneath that a window shows, as a partition shows its disk or a loop
/// device its file: size bytes from start; where either is not told, it may lie anywhere there.
[[nodiscard]] Range windowBytes(std::optional<std::uint64_t> start, std::optional<std::uint64_t> size);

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

/// The type of the file system a mount table, as /proc/self/mountinfo writes it, shows with
/// number; nothing if it shows none.
[[nodiscard]] std::optional<std::string> mountedType(std::string_view table, dev_t number);

/// The name of a device's node in the device directory, as its uevent gives it; nothing where it
/// gives none, or one that could lead out of that directory.
[[nodiscard]] std::optional<std::string> nodeName(std::string_view uevent);

/// Whether a node, as fstat told of it, is the block device numbered device.
[[nodiscard]] bool isNodeOf(const struct stat& node, dev_t device);

/// What fstat tells, but whether the file is open for writing.
[[nodiscard]] FileStatus statusOf(const struct stat& info);

/// A missing file, or a file where a directory was expected on the way to it, is no entry.
template <typename Value>
[[nodiscard]] Answer<Value> noEntryOr(int errorNumber)
{
    return errorNumber == ENOENT || errorNumber == ENOTDIR ? Answer<Value>::none() : Answer<Value>::failed(errorNumber);
}

/// A descriptor that fcntl or fstat find closed (EBADF) is not open.
[[nodiscard]] Answer<FileStatus> notOpenOr(int errorNumber);

/// LOOP_GET_STATUS64's ENXIO is a loop device with nothing attached.
[[nodiscard]] Answer<Beneath> nothingAttachedOr(int errorNumber);

/// TIOCGDEV's ENOTTY and EINVAL are no terminal; so is EIO, the answer of a descriptor whose
/// terminal was hung up, which reaches no terminal any more.
[[nodiscard]] Answer<dev_t> noTerminalOr(int errorNumber);

/// TIOCGPTN's ENOTTY and EINVAL: only a master has a number of its own, so this is none.
[[nodiscard]] Answer<FileStatus> noMasterOr(int errorNumber);

/// TIOCGSID's ENOTTY, asked of a master: its other side is no session's terminal.
[[nodiscard]] Answer<bool> noSessionOr(int errorNumber);

/// Why a loop device's file could not be opened by the name sysfs gives: where this process is
/// short of descriptors or memory, that; any other error means the name does not lead to the
/// file as this process sees it, which is that it cannot be found.
[[nodiscard]] std::error_code whyLoopFileUnopened(int errorNumber);
