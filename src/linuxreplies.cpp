#include "linuxreplies.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <sys/sysmacros.h>

namespace {

// A btrfs's id as sysfs names it: a UUID, in groups of 4, 2, 2, 2 and 6 bytes.
std::string uuidText(const std::array<unsigned char, BTRFS_FSID_SIZE>& bytes)
{
    constexpr std::array<std::size_t, 4> groupEnds{4, 6, 8, 10};
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr unsigned int base = 16;
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (std::find(groupEnds.begin(), groupEnds.end(), at) != groupEnds.end()) {
            text += '-';
        }
        text += digits.at(bytes.at(at) / base);
        text += digits.at(bytes.at(at) % base);
    }
    return text;
}

// The type of the mount one line of a mount table tells of, if it shows number: the line holds
// an id, a parent, MAJOR:MINOR, a root, a mount point, options, optional fields, "-" and the
// type.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a line and a field share only a type.
std::optional<std::string_view> typeOfMount(std::string_view line, std::string_view number)
{
    constexpr std::size_t numberField = 2;
    bool numbered = false;
    bool separated = false;
    for (std::size_t field = 0; !line.empty(); ++field) {
        const std::string_view word = line.substr(0, line.find(' '));
        line.remove_prefix(std::min(line.size(), word.size() + 1));
        if (separated) {
            return numbered ? std::optional{word} : std::nullopt;
        }
        numbered = numbered || (field == numberField && word == number);
        separated = field > numberField && word == "-";
    }
    return std::nullopt;
}

}  // namespace

LoopStatus loopStatusOf(const loop_info64& info)
{
    return {static_cast<dev_t>(info.lo_rdevice),
            {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)},
            info.lo_offset,
            info.lo_sizelimit};
}

Answer<LoopStatus> loopStatusNamed(const struct stat& behind, std::optional<std::uint64_t> offset,
                                   std::uint64_t sizeLimit)
{
    if (S_ISBLK(behind.st_mode)) {
        return LoopStatus{behind.st_rdev, {}, offset, sizeLimit};
    }
    if (S_ISREG(behind.st_mode)) {
        return LoopStatus{0, {behind.st_dev, behind.st_ino}, offset, sizeLimit};
    }
    return Answer<LoopStatus>::failed(guardError(GuardError::lostLoopFile));
}

Range loopBytes(const LoopStatus& status, std::optional<std::uint64_t> shownBytes)
{
    // The size it shows is exact, where a limit that is not a whole number of its blocks
    // overstates it; the limit counts only where the size is not told.
    const std::uint64_t limit = status.sizeLimit == 0 ? Range::unbounded : status.sizeLimit;
    return windowBytes(status.offset, shownBytes ? *shownBytes : limit);
}

Range windowBytes(std::optional<std::uint64_t> start, std::optional<std::uint64_t> size)
{
    if (!start || !size) {
        return {};
    }
    return Range{0, *size}.within(Range{*start, Range::unbounded});
}

BtrfsInfo btrfsInfoOf(const btrfs_ioctl_fs_info_args& info)
{
    std::array<unsigned char, BTRFS_FSID_SIZE> bytes{};
    std::copy(std::begin(info.fsid), std::end(info.fsid), bytes.begin());
    return {uuidText(bytes), info.num_devices};
}

Answer<std::vector<dev_t>> btrfsDevices(const BtrfsInfo& info, const Answer<std::vector<dev_t>>& listed)
{
    if (!listed.error() && (!listed.hasValue() || listed.value()->size() < info.devices)) {
        return Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs));
    }
    return listed;
}

std::optional<std::string> mountedType(std::string_view table, dev_t number)
{
    const std::string numbers = std::to_string(major(number)) + ":" + std::to_string(minor(number));
    while (!table.empty()) {
        const std::string_view line = table.substr(0, table.find('\n'));
        table.remove_prefix(std::min(table.size(), line.size() + 1));
        if (const std::optional<std::string_view> type = typeOfMount(line, numbers)) {
            return std::string{*type};
        }
    }
    return std::nullopt;
}

std::optional<std::string> nodeName(std::string_view uevent)
{
    constexpr std::string_view key = "DEVNAME=";
    for (std::string_view rest = uevent; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.starts_with(key)) {
            continue;
        }
        const std::string_view name = line.substr(key.size());
        if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
            return std::nullopt;
        }
        return std::string{name};
    }
    return std::nullopt;
}

bool isNodeOf(const struct stat& node, dev_t device)
{
    return S_ISBLK(node.st_mode) && node.st_rdev == device;
}

FileStatus statusOf(const struct stat& info)
{
    return {info.st_mode & S_IFMT, {info.st_dev, info.st_ino}, info.st_rdev, false};
}

Answer<FileStatus> notOpenOr(int errorNumber)
{
    return errorNumber == EBADF ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(errorNumber);
}

Answer<Beneath> nothingAttachedOr(int errorNumber)
{
    return errorNumber == ENXIO ? Answer<Beneath>{beneath::Nothing{}} : Answer<Beneath>::failed(errorNumber);
}

Answer<dev_t> noTerminalOr(int errorNumber)
{
    return errorNumber == ENOTTY || errorNumber == EINVAL || errorNumber == EIO ? Answer<dev_t>::none()
                                                                                : Answer<dev_t>::failed(errorNumber);
}

Answer<FileStatus> noMasterOr(int errorNumber)
{
    return errorNumber == ENOTTY || errorNumber == EINVAL ? Answer<FileStatus>::none()
                                                          : Answer<FileStatus>::failed(errorNumber);
}

Answer<bool> noSessionOr(int errorNumber)
{
    return errorNumber == ENOTTY ? Answer<bool>{false} : Answer<bool>::failed(errorNumber);
}

std::error_code whyLoopFileUnopened(int errorNumber)
{
    if (errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOMEM) {
        return {errorNumber, std::generic_category()};
    }
    return guardError(GuardError::lostLoopFile);
}
