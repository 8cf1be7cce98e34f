#include "systemkernel.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <memory>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t sector = 512;
// Bounds on what is read, far above what the kernel writes: an attribute fills at most a page,
// and a mount table a line for each mount.
constexpr std::size_t longestAttribute = std::size_t{64} << 10U;
constexpr std::size_t longestMountTable = std::size_t{16} << 20U;

struct DirectoryCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// Opened without blocking on a FIFO, and never to become the controlling terminal.
Descriptor openForAsking(const std::string& path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): open(2) is variadic.
    return Descriptor{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
}

// The file at path read to its end, without its final newline, if it is at most longest bytes.
Answer<std::string> readAttribute(const std::string& path, std::size_t longest = longestAttribute)
{
    // Allocated before the attribute is opened, so that a lack of memory leaves nothing open.
    constexpr std::size_t page = 4096;
    std::string text(page, '\0');
    const Descriptor opened = openForAsking(path);
    if (opened.get() < 0) {
        return noEntryOr<std::string>(errno);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return Answer<std::string>::failed(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return Answer<std::string>::failed(guardError(GuardError::notAnAttribute));
    }
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) {
            if (length > longest) {
                return Answer<std::string>::failed(guardError(GuardError::endlessAttribute));
            }
            text.resize(std::min(text.size() * 2, longest + 1));
        }
        const ssize_t got = ::read(opened.get(), &text[length], text.size() - length);
        if (got == 0) {
            break;
        }
        if (got > 0) {
            length += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            return Answer<std::string>::failed(errno);
        }
    }
    text.resize(length);
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// The names in the directory at path, but "." and "..".
Answer<std::vector<std::string>> readListing(const std::string& path)
{
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirectoryCloser> listing{::opendir(path.c_str())};
    if (!listing) {
        return noEntryOr<std::vector<std::string>>(errno);
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string_view name{static_cast<const char*>(entry->d_name)};
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    if (errno != 0) {
        return Answer<std::vector<std::string>>::failed(errno);
    }
    return names;
}

// The whole of text as a decimal number, or nothing.
template <typename Number>
std::optional<Number> decimal(std::string_view text)
{
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// The attribute as a decimal number; nothing where it is missing or is no such number.
Answer<std::uint64_t> readNumber(const std::string& path)
{
    const Answer<std::string> text = readAttribute(path);
    if (text.error()) {
        return Answer<std::uint64_t>::failed(text.error());
    }
    const std::optional<std::uint64_t> number = text.hasValue() ? decimal<std::uint64_t>(*text.value()) : std::nullopt;
    return number ? Answer<std::uint64_t>{*number} : Answer<std::uint64_t>::none();
}

// The attribute as a count of 512-byte sectors, in bytes; nothing where that does not fit.
Answer<std::uint64_t> readSectors(const std::string& path)
{
    const Answer<std::uint64_t> count = readNumber(path);
    if (count.hasValue() && *count.value() > Range::unbounded / sector) {
        return Answer<std::uint64_t>::none();
    }
    return count.hasValue() ? Answer<std::uint64_t>{*count.value() * sector} : count;
}

template <typename Value>
std::optional<Value> optionalOf(const Answer<Value>& answer)
{
    return answer.hasValue() ? std::optional{*answer.value()} : std::nullopt;
}

// A device number as sysfs writes it, "major:minor"; untold where it is missing or is not one.
Answer<dev_t> readDeviceNumber(const std::string& path)
{
    const Answer<std::string> text = readAttribute(path);
    if (text.error()) {
        return Answer<dev_t>::failed(text.error());
    }
    const std::string_view whole = text.hasValue() ? std::string_view{*text.value()} : std::string_view{};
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

// What the btrfs the file open on descriptor is on tells of itself; nothing for another file
// system.
Answer<BtrfsInfo> askBtrfs(int descriptor)
{
    struct statfs kind {};
    if (::fstatfs(descriptor, &kind) != 0) {
        return Answer<BtrfsInfo>::failed(errno);
    }
    if (kind.f_type != BTRFS_SUPER_MAGIC) {
        return Answer<BtrfsInfo>::none();
    }
    btrfs_ioctl_fs_info_args info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) != 0) {
        return Answer<BtrfsInfo>::failed(errno);
    }
    return btrfsInfoOf(info);
}

Answer<Beneath> partitionBeneath(const std::string& directory)
{
    const Answer<dev_t> disk = readDeviceNumber(directory + "/../dev");
    const Answer<std::uint64_t> start = readSectors(directory + "/start");
    const Answer<std::uint64_t> size = readSectors(directory + "/size");
    for (const std::error_code& why : {disk.error(), start.error(), size.error()}) {
        if (why) {
            return Answer<Beneath>::failed(why);
        }
    }
    return Beneath{beneath::DeviceRange{*disk.value(), windowBytes(optionalOf(start), optionalOf(size)), true}};
}

// A mapped device, whose ranges sysfs does not give, lies within the whole of each device it
// lists beneath it.
Answer<Beneath> devicesBeneath(const std::string& directory, const std::vector<std::string>& names)
{
    beneath::WholeDevices whole;
    for (const std::string& name : names) {
        const Answer<dev_t> device =
            readDeviceNumber(std::string{directory}.append("/slaves/").append(name).append("/dev"));
        if (device.error()) {
            return Answer<Beneath>::failed(device.error());
        }
        whole.devices.push_back(*device.value());
    }
    return Beneath{std::move(whole)};
}

}  // namespace

SystemKernel::SystemKernel(std::string sysfsRoot, std::string deviceDirectory, std::string mountTable)
    : sysfs{std::move(sysfsRoot)}, devices{std::move(deviceDirectory)}, mounts{std::move(mountTable)}
{
}

Answer<FileStatus> SystemKernel::describe(int descriptor) const
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    const int flags = ::fcntl(descriptor, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(descriptor, &info) != 0) {
        return notOpenOr(errno);
    }
    FileStatus status = statusOf(info);
    status.writable = (flags & O_ACCMODE) != O_RDONLY;
    return status;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a number share only a type.
Answer<std::vector<dev_t>> SystemKernel::fileSystemDevices(int descriptor, dev_t fileSystem) const
{
    // Only a file system with an anonymous number may be a btrfs, so only one is asked.
    return lyingOn(fileSystem, major(fileSystem) != 0 ? Answer<BtrfsInfo>::none() : askBtrfs(descriptor));
}

// A file system with a number of its own lies on that device; one with an anonymous number on
// none, unless it is a btrfs.
Answer<std::vector<dev_t>> SystemKernel::lyingOn(dev_t fileSystem, const Answer<BtrfsInfo>& btrfs) const
{
    if (major(fileSystem) != 0) {
        return std::vector<dev_t>{fileSystem};
    }
    if (btrfs.error()) {
        return Answer<std::vector<dev_t>>::failed(btrfs.error());
    }
    return btrfs.hasValue() ? btrfsDevices(*btrfs.value()) : std::vector<dev_t>{};
}

Answer<std::vector<dev_t>> SystemKernel::btrfsDevices(const BtrfsInfo& info) const
{
    const std::string directory = sysfs + "/fs/btrfs/" + info.id + "/devices";
    const Answer<std::vector<std::string>> names = readListing(directory);
    if (!names.hasValue()) {
        return ::btrfsDevices(info, names.error() ? Answer<std::vector<dev_t>>::failed(names.error())
                                                  : Answer<std::vector<dev_t>>::none());
    }
    std::vector<dev_t> found;
    for (const std::string& name : *names.value()) {
        const Answer<dev_t> device = readDeviceNumber(std::string{directory}.append("/").append(name).append("/dev"));
        if (device.error()) {
            return Answer<std::vector<dev_t>>::failed(device.error());
        }
        found.push_back(*device.value());
    }
    return ::btrfsDevices(info, found);
}

std::string SystemKernel::blockDirectory(dev_t device) const
{
    return sysfs + "/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

Answer<Beneath> SystemKernel::beneath(dev_t device, int descriptor) const
{
    const std::string directory = blockDirectory(device);
    // Only the loop driver tells of a file behind its disks, which all have its major, and so
    // may their partitions; a loop device answers for its whole disk alone, and can say so
    // itself whatever sysfs lists.
    if (major(device) == LOOP_MAJOR) {
        const Answer<std::string> partition = readAttribute(directory + "/partition");
        if (partition.error()) {
            return Answer<Beneath>::failed(partition.error());
        }
        return partition.hasValue() ? partitionBeneath(directory) : askLoop(device, descriptor, directory);
    }
    // Every whole disk lists the devices beneath it, if only none; a partition lists none.
    const Answer<std::vector<std::string>> slaves = readListing(directory + "/slaves");
    if (slaves.error()) {
        return Answer<Beneath>::failed(slaves.error());
    }
    if (!slaves.hasValue()) {
        const Answer<std::string> partition = readAttribute(directory + "/partition");
        if (partition.error()) {
            return Answer<Beneath>::failed(partition.error());
        }
        return partition.hasValue() ? partitionBeneath(directory) : unlisted();
    }
    if (slaves.value()->empty()) {
        return Beneath{beneath::Nothing{}};
    }
    return devicesBeneath(directory, *slaves.value());
}

// A device sysfs does not list is one it has no entry for; a list that is missing or empty, as
// where sysfs is not mounted or hidden, is no sysfs, since a machine with files has devices.
Answer<Beneath> SystemKernel::unlisted() const
{
    const Answer<std::vector<std::string>> listed = readListing(sysfs + "/dev/block");
    if (listed.error()) {
        return Answer<Beneath>::failed(listed.error());
    }
    return listed.hasValue() && !listed.value()->empty() ? Answer<Beneath>::none()
                                                         : Answer<Beneath>::failed(guardError(GuardError::noSysfs));
}

// The loop device's own answer names what is behind it exactly; only where it cannot be asked
// does the name sysfs gives stand in, which a rename or a mount may have moved.
Answer<Beneath> SystemKernel::askLoop(dev_t device, int descriptor, const std::string& directory) const
{
    loop_info64 info{};
    {
        const Descriptor node = descriptor < 0 ? openLoopNode(device, directory) : Descriptor{};
        const int asked = descriptor < 0 ? node.get() : descriptor;
        if (asked < 0) {
            return namedLoopBeneath(device, directory);
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        if (::ioctl(asked, LOOP_GET_STATUS64, &info) != 0) {
            return nothingAttachedOr(errno);
        }
    }
    return loopBeneath(device, loopStatusOf(info), std::nullopt);
}

Answer<Beneath> SystemKernel::namedLoopBeneath(dev_t device, const std::string& directory) const
{
    const Answer<std::string> backing = readAttribute(directory + "/loop/backing_file");
    const Answer<std::uint64_t> offset = readNumber(directory + "/loop/offset");
    const Answer<std::uint64_t> limit = readNumber(directory + "/loop/sizelimit");
    for (const std::error_code& why : {backing.error(), offset.error(), limit.error()}) {
        if (why) {
            return Answer<Beneath>::failed(why);
        }
    }
    if (!backing.hasValue()) {
        // A loop device with nothing attached has no loop directory, but it is listed.
        struct stat listed {};
        return ::stat(directory.c_str(), &listed) == 0 ? Answer<Beneath>{beneath::Nothing{}} : unlisted();
    }
    // A file that was deleted is shown by its last path and this mark: that path leads
    // elsewhere or nowhere.
    const std::string& path = *backing.value();
    if (path.ends_with(" (deleted)")) {
        return Answer<Beneath>::failed(guardError(GuardError::lostLoopFile));
    }
    struct stat behind {};
    if (::stat(path.c_str(), &behind) != 0) {
        return Answer<Beneath>::failed(errno == ENOENT || errno == ENOTDIR
                                           ? guardError(GuardError::lostLoopFile)
                                           : std::error_code{errno, std::generic_category()});
    }
    const Answer<LoopStatus> status = loopStatusNamed(behind, optionalOf(offset), optionalOf(limit).value_or(0));
    if (status.error()) {
        return Answer<Beneath>::failed(status.error());
    }
    return loopBeneath(device, *status.value(), path);
}

Answer<Beneath> SystemKernel::loopBeneath(dev_t device, const LoopStatus& status, std::optional<std::string> name) const
{
    const std::string directory = blockDirectory(device);
    const Answer<std::uint64_t> size = readSectors(directory + "/size");
    if (size.error()) {
        return Answer<Beneath>::failed(size.error());
    }
    const Range bytes = loopBytes(status, optionalOf(size));
    if (status.device != 0) {
        return Beneath{beneath::DeviceRange{status.device, bytes, false}};
    }
    return Beneath{
        beneath::FileRange{status.file, bytes, loopFileSystemDevices(directory, status.file, std::move(name))}};
}

// The node sysfs names for the device in the device directory, if it is that very device;
// otherwise none.
Descriptor SystemKernel::openLoopNode(dev_t device, const std::string& directory) const
{
    const Answer<std::string> events = readAttribute(directory + "/uevent");
    const std::optional<std::string> name = events.hasValue() ? nodeName(*events.value()) : std::nullopt;
    if (!name) {
        return Descriptor{};
    }
    Descriptor node = openForAsking(devices + "/" + *name);
    struct stat info {};
    if (node.get() < 0 || ::fstat(node.get(), &info) != 0 || !isNodeOf(info, device)) {
        return Descriptor{};
    }
    return node;
}

// The type of the file system the mount table shows with this number; nothing if it shows none,
// or if there is no mount table, as without /proc.
Answer<std::string> SystemKernel::mountedTypeOf(dev_t fileSystem) const
{
    const Answer<std::string> table = readAttribute(mounts, longestMountTable);
    const std::error_code why = table.error();
    if (why == guardError(GuardError::notAnAttribute) || why == guardError(GuardError::endlessAttribute)) {
        return Answer<std::string>::failed(guardError(GuardError::unreadableMountTable));
    }
    if (why) {
        return Answer<std::string>::failed(why);
    }
    const std::optional<std::string> type = table.hasValue() ? mountedType(*table.value(), fileSystem) : std::nullopt;
    return type ? Answer<std::string>{*type} : Answer<std::string>::none();
}

// The devices the file behind a loop device lies on. A file system with an anonymous number is
// looked up by it in the mount table; a btrfs, whose files carry numbers of their own that the
// table does not show, or a file system mounted elsewhere, can only be asked through a
// descriptor of the file, opened by the name sysfs gives and taken only where it is that file.
Answer<std::vector<dev_t>> SystemKernel::loopFileSystemDevices(const std::string& directory, const FileIdentity& file,
                                                               std::optional<std::string> name) const
{
    if (major(file.fileSystem) != 0) {
        return lyingOn(file.fileSystem, Answer<BtrfsInfo>::none());
    }
    const Answer<std::string> mounted = mountedTypeOf(file.fileSystem);
    if (mounted.error()) {
        return Answer<std::vector<dev_t>>::failed(mounted.error());
    }
    if (mounted.hasValue() && *mounted.value() != "btrfs") {
        return lyingOn(file.fileSystem, Answer<BtrfsInfo>::none());
    }
    if (!name) {
        const Answer<std::string> backing = readAttribute(directory + "/loop/backing_file");
        if (!backing.hasValue()) {
            return Answer<std::vector<dev_t>>::failed(backing.error() ? backing.error()
                                                                      : guardError(GuardError::lostLoopFile));
        }
        name = *backing.value();
    }
    Answer<BtrfsInfo> btrfs = Answer<BtrfsInfo>::none();
    {
        // Closed before sysfs is listed, so that one descriptor at a time will do.
        const Descriptor opened = openForAsking(*name);
        struct stat info {};
        if (opened.get() < 0) {
            return Answer<std::vector<dev_t>>::failed(whyLoopFileUnopened(errno));
        }
        if (::fstat(opened.get(), &info) != 0) {
            return Answer<std::vector<dev_t>>::failed(errno);
        }
        if (statusOf(info).file != file) {
            return Answer<std::vector<dev_t>>::failed(guardError(GuardError::lostLoopFile));
        }
        btrfs = askBtrfs(opened.get());
    }
    return lyingOn(file.fileSystem, btrfs);
}

Answer<dev_t> SystemKernel::terminalDevice(int descriptor) const
{
    unsigned int number = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(descriptor, TIOCGDEV, &number) != 0) {
        return noTerminalOr(errno);
    }
    return dev_t{number};
}

Answer<FileStatus> SystemKernel::peer(int master) const
{
    unsigned int number = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(master, TIOCGPTN, &number) != 0) {
        return noMasterOr(errno);
    }
    // Opened by path only, which starts nothing on the terminal and so cannot hang it up.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): ioctl(2) is variadic.
    const Descriptor slave{::ioctl(master, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC)};
    struct stat info {};
    if (slave.get() < 0 || ::fstat(slave.get(), &info) != 0) {
        return Answer<FileStatus>::failed(errno);
    }
    return statusOf(info);
}

// Asked of a master, TIOCGSID tells the session of its other side, which is this process's
// own only where that side is its controlling terminal.
Answer<bool> SystemKernel::controlsThisProcess(int master) const
{
    pid_t session = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(master, TIOCGSID, &session) != 0) {
        return noSessionOr(errno);
    }
    return session == ::getsid(0);
}

const Kernel& systemKernel()
{
    static const SystemKernel kernel{"/sys", "/dev", "/proc/self/mountinfo"};
    return kernel;
}
