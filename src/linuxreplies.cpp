/*
 * Turns raw replies of the kernel (stat results, errnos, attribute texts, the mount table) into
 * typed answers, asking nothing and keeping no state between calls. An Answer has three outcomes
 * that must stay apart: a value, no entry, which often sends the caller to its next source, and a
 * failure, which is passed on. Text goes through strict parsers first: deviceNumberIn feeds the
 * checks of a device's identity and the lists of devices, while sectorsIn and windowBytes place
 * partitions and loop devices within what they lie on. Several functions follow on from each
 * other's "no entry", as isListedBy, isListedWithoutNumber and unlistedDevice do.
 */
#include "linuxreplies.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/sysmacros.h>

namespace {

// A btrfs's id as sysfs names it: a UUID, in groups of 4, 2, 2, 2 and 6 bytes.
std::string uuidText(const std::array<unsigned char, BTRFS_FSID_SIZE>& bytes)
{
    // Byte offsets before which a dash goes, the running sums of the group lengths 4, 2, 2 and 2;
    // the last group needs none after it.
    constexpr std::array<std::size_t, 4> groupEnds{4, 6, 8, 10};
    constexpr std::string_view digits = "0123456789abcdef";
    constexpr unsigned int base = 16;
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (std::find(groupEnds.begin(), groupEnds.end(), at) != groupEnds.end()) {
            text += '-';
        }
        // High half first, then low: byte 0xa7 is 167, and 167 / 16 = 10 gives 'a', 167 % 16 = 7
        // gives '7'. The digits are lower case because the text must match a directory name in
        // sysfs exactly.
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
    // Counted from 0. In "25 1 0:21 / /mnt rw - btrfs", field 2 is "0:21", field 6 the dash and
    // field 7 the type. The number of optional fields varies, so the type is found by the dash and
    // not by its position.
    constexpr std::size_t numberField = 2;
    bool numbered = false;
    bool separated = false;
    for (std::size_t field = 0; !line.empty(); ++field) {
        const std::string_view word = line.substr(0, line.find(' '));
        // Drops the word and the space after it. The last word has no space, and remove_prefix
        // beyond the size would be undefined, hence the min.
        line.remove_prefix(std::min(line.size(), word.size() + 1));
        // Tested before separated is set below, so that it speaks of the previous word: the word
        // now in hand is the one right after the dash.
        if (separated) {
            return numbered ? std::optional{word} : std::nullopt;
        }
        numbered = numbered || (field == numberField && word == number);
        separated = field > numberField && word == "-";
    }
    return std::nullopt;
}

// Sysfs counts start and size in units of 512 bytes whatever the device's own block size is.
constexpr std::uint64_t sector = 512;

// The whole of text as a decimal number, or nothing.
template <typename Number>
std::optional<Number> decimal(std::string_view text)
{
    // from_chars takes no leading space or plus sign and reports overflow as an error. Requiring
    // it to stop at the end also refuses "12a", and an empty text fails too.
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Drops the difference between no entry and a failure, so callers check error() first; otherwise a
// failed read would pass for a missing value.
template <typename Value>
std::optional<Value> optionalOf(const Answer<Value>& answer)
{
    return answer.hasValue() ? std::optional{*answer.value()} : std::nullopt;
}

// The value of the line "KEY=VALUE" of a uevent, if it has one.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a text and a key share only a type.
std::optional<std::string_view> ueventValue(std::string_view uevent, std::string_view key)
{
    for (std::string_view rest = uevent; !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // The length test keeps the index in bounds, and the '=' keeps a key from matching a
        // longer one that starts with it. The first matching line wins.
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
    }
    return std::nullopt;
}

// Bounded far above what a mount or a rename elsewhere makes likely while one path is followed.
constexpr int mostAttempts = 64;

}  // namespace

std::error_code whyNotOfType(FileSystemType told, FileSystemType expected, GuardError notOfType)
{
    return told == expected ? std::error_code{} : guardError(notOfType);
}

// With a limit of 64, a failed try 63 is followed by another and a failed try 64 is final. Errors
// other than EAGAIN are never retried.
bool asksAgain(int errorNumber, int attempt)
{
    return errorNumber == EAGAIN && attempt < mostAttempts;
}

std::error_code whyNotAnAttribute(mode_t type)
{
    return S_ISREG(type) ? std::error_code{} : guardError(GuardError::notAnAttribute);
}

// An inode number is unique only within its file system, so the device number is part of the
// identity.
FileIdentity identityOf(const struct stat& info)
{
    return {info.st_dev, info.st_ino};
}

// The access mode is a masked field, not a set of flags: O_RDONLY is 0 and cannot be tested as a
// bit. Write-only and read-write both count as writable.
FileStatus statusOf(const struct stat& info, int statusFlags)
{
    return {info.st_mode & S_IFMT, identityOf(info), info.st_rdev, (statusFlags & O_ACCMODE) != O_RDONLY};
}

Answer<FileStatus> notOpenOr(std::error_code why)
{
    return why == std::errc::bad_file_descriptor ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(why);
}

// Linux gives major 0 to file systems without a device of their own: 0:45 is anonymous, 8:1 is
// not.
bool isAnonymous(dev_t number)
{
    return major(number) == 0;
}

Answer<std::vector<dev_t>> devicesOfItsNumber(dev_t fileSystem)
{
    return isAnonymous(fileSystem) ? Answer<std::vector<dev_t>>::none()
                                   : Answer<std::vector<dev_t>>{std::vector<dev_t>{fileSystem}};
}

bool isBtrfs(FileSystemType type)
{
    return type == BTRFS_SUPER_MAGIC;
}

BtrfsInfo btrfsInfoOf(const btrfs_ioctl_fs_info_args& info)
{
    std::array<unsigned char, BTRFS_FSID_SIZE> bytes{};
    std::copy(std::begin(info.fsid), std::end(info.fsid), bytes.begin());
    return {uuidText(bytes), info.num_devices};
}

// The outcomes are turned round: no btrfs info means no btrfs, hence a known, empty list; btrfs
// info means the list is still to be read, hence no entry.
Answer<std::vector<dev_t>> devicesOfAnonymous(const Answer<BtrfsInfo>& btrfs)
{
    if (btrfs.error()) {
        return btrfs.forwarded<std::vector<dev_t>>();
    }
    return btrfs.hasValue() ? Answer<std::vector<dev_t>>::none() : Answer<std::vector<dev_t>>{std::vector<dev_t>{}};
}

// For a btrfs that says it has 3 devices, a list of 2 or a missing list fails, while 3 or more
// pass unchanged. A failure to read the list keeps its own reason.
Answer<std::vector<dev_t>> btrfsDevices(const BtrfsInfo& info, const Answer<std::vector<dev_t>>& listed)
{
    if (!listed.error() && (!listed.hasValue() || listed.value()->size() < info.devices)) {
        return Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs));
    }
    return listed;
}

std::string numbersOf(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// "8:16" gives makedev(8, 16); "8", "8:" and "8:x" are all untold. A missing attribute becomes a
// failure here, so the result is never "no entry", which partitionBeneath relies on when it takes
// the value.
Answer<dev_t> deviceNumberIn(const Answer<std::string>& attribute)
{
    if (attribute.error()) {
        return attribute.forwarded<dev_t>();
    }
    if (attribute.hasNoEntry()) {
        return Answer<dev_t>::failed(guardError(GuardError::unshownDevice));
    }
    const std::string_view whole = *attribute.value();
    const std::size_t colon = whole.find(':');
    const std::optional<unsigned int> high =
        colon == std::string_view::npos ? std::nullopt : decimal<unsigned int>(whole.substr(0, colon));
    const std::optional<unsigned int> low =
        colon == std::string_view::npos ? std::nullopt : decimal<unsigned int>(whole.substr(colon + 1));
    if (!high || !low) {
        return Answer<dev_t>::failed(guardError(GuardError::untold));
    }
    return makedev(*high, *low);
}

Answer<bool> isListedBy(dev_t device, const Answer<std::string>& number)
{
    // Must come before deviceNumberIn, which would turn a missing attribute into a failure; the
    // caller needs "no entry" to go on to isListedWithoutNumber.
    if (!number.hasValue()) {
        return number.forwarded<bool>();
    }
    const Answer<dev_t> told = deviceNumberIn(number);
    if (!told.hasValue()) {
        return told.forwarded<bool>();
    }
    return *told.value() == device ? Answer<bool>{true} : Answer<bool>::failed(guardError(GuardError::otherDevice));
}

// Never answers with a value: an entry that is there becomes a failure, and no entry or a failure
// passes through.
Answer<bool> isListedWithoutNumber(const Answer<bool>& entry)
{
    return entry.hasValue() ? Answer<bool>::failed(guardError(GuardError::unshownDevice)) : entry;
}

Answer<Beneath> unlistedDevice(const Answer<std::vector<std::string>>& blockDevices)
{
    if (blockDevices.error()) {
        return blockDevices.forwarded<Beneath>();
    }
    // A block directory that is missing and one that is empty are treated alike.
    return blockDevices.hasValue() && !blockDevices.value()->empty()
               ? Answer<Beneath>::none()
               : Answer<Beneath>::failed(guardError(GuardError::noSysfs));
}

// Only the presence of the attribute counts; its text is not looked at.
Answer<bool> isPartition(const Answer<std::string>& mark)
{
    return mark.error() ? mark.forwarded<bool>() : Answer<bool>{mark.hasValue()};
}

bool isLoopDriversDevice(dev_t device)
{
    return major(device) == LOOP_MAJOR;
}

DeviceKind kindOf(dev_t device, bool partition)
{
    // Tested before the major, since a loop device's partition may carry the loop driver's major
    // and would otherwise be taken for a loop device.
    if (partition) {
        return DeviceKind::partition;
    }
    return isLoopDriversDevice(device) ? DeviceKind::loopDevice : DeviceKind::disk;
}

// Unlike deviceNumberIn, text that is no number gives no entry and not a failure, so that callers
// can fall back to a wider range or another source.
Answer<std::uint64_t> numberIn(const Answer<std::string>& attribute)
{
    if (attribute.error()) {
        return attribute.forwarded<std::uint64_t>();
    }
    const std::optional<std::uint64_t> number =
        attribute.hasValue() ? decimal<std::uint64_t>(*attribute.value()) : std::nullopt;
    return number ? Answer<std::uint64_t>{*number} : Answer<std::uint64_t>::none();
}

Answer<std::uint64_t> sectorsIn(const Answer<std::string>& attribute)
{
    Answer<std::uint64_t> count = numberIn(attribute);
    if (!count.hasValue()) {
        return count;
    }
    // Compared by division before multiplying, so the product cannot wrap round to a small, wrong
    // size. 2048 sectors give 1048576 bytes.
    return *count.value() > Range::unbounded / sector ? Answer<std::uint64_t>::none()
                                                      : Answer<std::uint64_t>{*count.value() * sector};
}

Range windowBytes(std::optional<std::uint64_t> start, std::optional<std::uint64_t> size)
{
    // An unknown start or size gives the default Range, which stands for anywhere; half of the
    // knowledge is not used to narrow it.
    if (!start || !size) {
        return {};
    }
    return Range{0, *size}.within(Range{*start, Range::unbounded});
}

// The disk's number is required, but a missing start or size only widens the range. A start of
// 2048 and a size of 4096 sectors place 2097152 bytes at byte 1048576 of the disk.
Answer<Beneath> partitionBeneath(const PartitionAttributes& partition)
{
    const Answer<dev_t> number = deviceNumberIn(partition.disk);
    const Answer<std::uint64_t> from = sectorsIn(partition.start);
    const Answer<std::uint64_t> length = sectorsIn(partition.size);
    if (const std::error_code why = firstFailure({number.error(), from.error(), length.error()})) {
        return Answer<Beneath>::failed(why);
    }
    return Beneath{beneath::DeviceRange{*number.value(), windowBytes(optionalOf(from), optionalOf(length)), true}};
}

// One number that cannot be read fails the whole list, so a shortened list is never passed off as
// complete. Order and duplicates are kept, and no numbers give an empty list.
Answer<std::vector<dev_t>> listedDevices(const std::vector<Answer<std::string>>& numbers)
{
    std::vector<dev_t> devices;
    for (const Answer<std::string>& attribute : numbers) {
        const Answer<dev_t> device = deviceNumberIn(attribute);
        if (!device.hasValue()) {
            return device.forwarded<std::vector<dev_t>>();
        }
        devices.push_back(*device.value());
    }
    return devices;
}

// A missing list and an empty one differ: the first is a failure, the second the bottom of the
// stack.
Answer<Beneath> wholeDisksBeneath(const Answer<std::vector<dev_t>>& listed)
{
    if (listed.hasNoEntry()) {
        return Answer<Beneath>::failed(guardError(GuardError::unshownDevice));
    }
    if (!listed.hasValue()) {
        return listed.forwarded<Beneath>();
    }
    if (listed.value()->empty()) {
        return Beneath{beneath::Bottom{}};
    }
    return Beneath{beneath::WholeDevices{*listed.value()}};
}

Answer<std::string> nodeNameOf(dev_t device, const Answer<std::string>& uevent)
{
    if (!uevent.hasValue()) {
        return uevent.hasNoEntry() ? Answer<std::string>::failed(guardError(GuardError::unshownDevice)) : uevent;
    }
    const std::optional<std::string_view> high = ueventValue(*uevent.value(), "MAJOR");
    const std::optional<std::string_view> low = ueventValue(*uevent.value(), "MINOR");
    if (!high || !low) {
        return Answer<std::string>::failed(guardError(GuardError::unshownDevice));
    }
    // The parsed values are optionals, and an empty one is unequal to any number, so text that is
    // no number also counts as another device.
    if (decimal<unsigned int>(*high) != major(device) || decimal<unsigned int>(*low) != minor(device)) {
        return Answer<std::string>::failed(guardError(GuardError::otherDevice));
    }
    const std::optional<std::string_view> name = ueventValue(*uevent.value(), "DEVNAME");
    // The name is joined to the device directory, so it must be a single plain component. For
    // device 7:3, MAJOR=7, MINOR=3 and DEVNAME=loop3 give "loop3".
    if (!name || name->empty() || name->find('/') != std::string_view::npos || name == "." || name == "..") {
        return Answer<std::string>::none();
    }
    return std::string{*name};
}

// The type is tested as well as the number, because character and block devices are numbered
// separately and may share one.
bool isNodeOf(const struct stat& node, dev_t device)
{
    return S_ISBLK(node.st_mode) && node.st_rdev == device;
}

LoopStatus loopStatusOf(const loop_info64& info)
{
    return {static_cast<dev_t>(info.lo_rdevice),
            {static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)},
            info.lo_offset,
            info.lo_sizelimit};
}

Answer<Beneath> nothingAttachedOr(std::error_code why)
{
    return why == std::errc::no_such_device_or_address ? Answer<Beneath>{beneath::Bottom{}}
                                                       : Answer<Beneath>::failed(why);
}

// The mark is recognised by the text's ending alone, so a file whose real name ends that way is
// refused too. No entry and failures pass through.
Answer<std::string> loopFileName(const Answer<std::string>& backing)
{
    if (backing.hasValue() && backing.value()->ends_with(" (deleted)")) {
        return Answer<std::string>::failed(guardError(GuardError::lostLoopFile));
    }
    return backing;
}

Answer<LoopStatus> loopStatusNamed(const struct stat& behind, const Answer<std::string>& offset,
                                   const Answer<std::string>& limit)
{
    const Answer<std::uint64_t> from = numberIn(offset);
    const Answer<std::uint64_t> most = numberIn(limit);
    if (const std::error_code why = firstFailure({from.error(), most.error()})) {
        return Answer<LoopStatus>::failed(why);
    }
    // A missing or unreadable limit becomes 0, which means no limit, whereas a missing offset
    // stays untold, since taking it as 0 would claim a place that is not known.
    const std::uint64_t sizeLimit = optionalOf(most).value_or(0);
    // For a block device the number of the device itself, st_rdev, is kept, not that of the file
    // system its node is in. For a file, device stays 0, which is what liesOverAFile tests.
    if (S_ISBLK(behind.st_mode)) {
        return LoopStatus{behind.st_rdev, {}, optionalOf(from), sizeLimit};
    }
    if (S_ISREG(behind.st_mode)) {
        return LoopStatus{0, identityOf(behind), optionalOf(from), sizeLimit};
    }
    return Answer<LoopStatus>::failed(guardError(GuardError::lostLoopFile));
}

Range loopBytes(const LoopStatus& status, std::optional<std::uint64_t> shownBytes)
{
    // The size it shows is exact, where a limit that is not a whole number of its blocks
    // overstates it; the limit counts only where the size is not told.
    const std::uint64_t limit = status.sizeLimit == 0 ? Range::unbounded : status.sizeLimit;
    // A shown size of 0 is still a size and gives an empty window; only an untold size falls back
    // to the limit. With offset 4096 and 1048576 bytes shown, the window is 1048576 bytes from
    // 4096.
    return windowBytes(status.offset, shownBytes ? *shownBytes : limit);
}

Answer<Beneath> loopBeneath(const LoopStatus& status, const Answer<std::string>& size,
                            const Answer<std::vector<dev_t>>& fileSystemDevices)
{
    const Answer<std::uint64_t> shown = sectorsIn(size);
    if (shown.error()) {
        return shown.forwarded<Beneath>();
    }
    const Range bytes = loopBytes(status, optionalOf(shown));
    if (status.device != 0) {
        return Beneath{beneath::DeviceRange{status.device, bytes, false}};
    }
    // The file system's devices are stored as the answer they are: a failure or no entry there
    // does not fail this call but travels with the range. Over a block device they are not used.
    return Beneath{beneath::FileRange{status.file, bytes, fileSystemDevices}};
}

Answer<std::string> mountedType(const Answer<std::string>& table, dev_t number)
{
    const std::error_code why = table.error();
    // These two reasons speak of an attribute, so they are renamed to speak of the mount table;
    // other failures keep theirs.
    if (why == guardError(GuardError::notAnAttribute) || why == guardError(GuardError::endlessAttribute)) {
        return Answer<std::string>::failed(guardError(GuardError::unreadableMountTable));
    }
    if (!table.hasValue()) {
        return table;
    }
    // Compared as text with a whole field of each line, so "0:4" does not match "0:45". The first
    // line with the number decides.
    const std::string numbers = numbersOf(number);
    for (std::string_view rest = *table.value(); !rest.empty();) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (const std::optional<std::string_view> type = typeOfMount(line, numbers)) {
            return std::string{*type};
        }
    }
    return Answer<std::string>::none();
}

Answer<std::vector<dev_t>> devicesByMountedType(const Answer<std::string>& type)
{
    if (type.error()) {
        return type.forwarded<std::vector<dev_t>>();
    }
    // No entry tells the caller to open the file and ask it; the empty list below is a final
    // answer, that there are no devices.
    if (!type.hasValue() || *type.value() == "btrfs") {
        return Answer<std::vector<dev_t>>::none();
    }
    return std::vector<dev_t>{};
}

// Unlike loopFileName, a deleted file's mark is not refused here: the name is only a way to reach
// the file, and whyNotTheLoopsFile then compares what was reached with what the device told.
Answer<std::string> nameOfAttachedFile(const Answer<std::string>& backing)
{
    return backing.hasNoEntry() ? Answer<std::string>::failed(guardError(GuardError::lostLoopFile)) : backing;
}

std::error_code whyNotTheLoopsFile(const struct stat& reached, const FileIdentity& attached)
{
    return identityOf(reached) == attached ? std::error_code{} : guardError(GuardError::lostLoopFile);
}

Answer<dev_t> noTerminalOr(std::error_code why)
{
    // EIO counts as no terminal only here; noMasterOr and noSessionOr pass it on as a failure.
    const bool none = why == std::errc::inappropriate_io_control_operation || why == std::errc::invalid_argument ||
                      why == std::errc::io_error;
    return none ? Answer<dev_t>::none() : Answer<dev_t>::failed(why);
}

Answer<FileStatus> noMasterOr(std::error_code why)
{
    const bool none = why == std::errc::inappropriate_io_control_operation || why == std::errc::invalid_argument;
    return none ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(why);
}

Answer<bool> noSessionOr(std::error_code why)
{
    // Answers false and not "no entry": without a session on the other side, it is settled that
    // the terminal does not control this process.
    return why == std::errc::inappropriate_io_control_operation ? Answer<bool>{false} : Answer<bool>::failed(why);
}
