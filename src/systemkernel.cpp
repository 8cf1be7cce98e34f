#include "systemkernel.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <memory>
#include <optional>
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

// A missing file, or a file where a directory was expected on the way to it, is no entry.
template <typename Value>
Answer<Value> missingOrFailed(int errorNumber)
{
    return errorNumber == ENOENT || errorNumber == ENOTDIR ? Answer<Value>::none() : Answer<Value>::failed(errorNumber);
}

FileStatus statusOf(const struct stat& info)
{
    return {info.st_mode & S_IFMT, info.st_dev, info.st_ino, info.st_rdev, false};
}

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
        return missingOrFailed<std::string>(errno);
    }
    struct stat info {};
    if (::fstat(opened.get(), &info) != 0) {
        return Answer<std::string>::failed(errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return Answer<std::string>::failed(kernelError(KernelError::notAnAttribute));
    }
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) {
            if (length > longest) {
                return Answer<std::string>::failed(kernelError(KernelError::endlessAttribute));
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
        return missingOrFailed<std::vector<std::string>>(errno);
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
        return Answer<dev_t>::failed(kernelError(KernelError::untold));
    }
    return makedev(*high, *low);
}

std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The name of a btrfs's directory in sysfs: its id as a UUID, in groups of 4, 2, 2, 2 and 6 bytes.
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

// The type of the mount a line of a mount table tells of, if it shows number: the line holds an
// id, a parent, MAJOR:MINOR, a root, a mount point, options, optional fields, "-" and the type.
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

// The id of the btrfs the file open on descriptor is on; nothing for another file system.
Answer<std::string> btrfsIdOf(int descriptor)
{
    struct statfs kind {};
    if (::fstatfs(descriptor, &kind) != 0) {
        return Answer<std::string>::failed(errno);
    }
    if (kind.f_type != BTRFS_SUPER_MAGIC) {
        return Answer<std::string>::none();
    }
    btrfs_ioctl_fs_info_args info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) != 0) {
        return Answer<std::string>::failed(errno);
    }
    std::array<unsigned char, BTRFS_FSID_SIZE> bytes{};
    std::copy(std::begin(info.fsid), std::end(info.fsid), bytes.begin());
    return uuidText(bytes);
}

// Where a partition or loop device's sysfs says nothing of where within the device beneath
// its bytes lie, they may lie anywhere there.
Range windowOf(std::optional<std::uint64_t> offset, std::uint64_t shown)
{
    if (!offset) {
        return {};
    }
    return Range{0, shown}.within(Range{*offset, Range::unbounded});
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
    const Range bytes = start.hasValue() && size.hasValue() ? windowOf(*start.value(), *size.value()) : Range{};
    return Beneath{beneath::DeviceRange{*disk.value(), bytes, true}};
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
        return errno == EBADF ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(errno);
    }
    FileStatus status = statusOf(info);
    status.writable = (flags & O_ACCMODE) != O_RDONLY;
    return status;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a number share only a type.
Answer<std::vector<dev_t>> SystemKernel::fileSystemDevices(int descriptor, dev_t fileSystem) const
{
    if (major(fileSystem) != 0) {
        return std::vector<dev_t>{fileSystem};
    }
    // An anonymous number: a file system on no device, unless it says otherwise.
    const Answer<std::string> btrfsId = btrfsIdOf(descriptor);
    if (btrfsId.error()) {
        return Answer<std::vector<dev_t>>::failed(btrfsId.error());
    }
    return btrfsId.hasValue() ? btrfsDevices(*btrfsId.value()) : std::vector<dev_t>{};
}

Answer<std::vector<dev_t>> SystemKernel::btrfsDevices(const std::string& btrfsId) const
{
    const std::string directory = sysfs + "/fs/btrfs/" + btrfsId + "/devices";
    const Answer<std::vector<std::string>> names = readListing(directory);
    if (names.error()) {
        return Answer<std::vector<dev_t>>::failed(names.error());
    }
    if (!names.hasValue()) {
        return Answer<std::vector<dev_t>>::failed(kernelError(KernelError::noSysfs));
    }
    std::vector<dev_t> found;
    for (const std::string& name : *names.value()) {
        const Answer<dev_t> device = readDeviceNumber(std::string{directory}.append("/").append(name).append("/dev"));
        if (device.error()) {
            return Answer<std::vector<dev_t>>::failed(device.error());
        }
        found.push_back(*device.value());
    }
    return found;
}

std::string SystemKernel::blockDirectory(dev_t device) const
{
    return sysfs + "/dev/block/" + numbers(device);
}

Answer<Beneath> SystemKernel::beneath(dev_t device, int descriptor) const
{
    const std::string directory = blockDirectory(device);
    // Only the loop driver tells of a file behind its disks, which all have its major; a loop
    // device can say so itself, whatever sysfs lists.
    if (major(device) == LOOP_MAJOR) {
        return loopBeneath(device, descriptor, directory);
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
                                                         : Answer<Beneath>::failed(kernelError(KernelError::noSysfs));
}

// The loop device's own answer names what is behind it exactly; only where it cannot be asked
// does the name sysfs gives stand in, which a rename or a mount may have moved.
Answer<Beneath> SystemKernel::loopBeneath(dev_t device, int descriptor, const std::string& directory) const
{
    std::optional<loop_info64> own;
    {
        const Descriptor node = descriptor < 0 ? openLoopNode(device, directory) : Descriptor{};
        const int asked = descriptor < 0 ? node.get() : descriptor;
        if (asked >= 0) {
            loop_info64 info{};
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
            if (::ioctl(asked, LOOP_GET_STATUS64, &info) != 0) {
                return errno == ENXIO ? Answer<Beneath>{beneath::Nothing{}} : Answer<Beneath>::failed(errno);
            }
            own = info;
        }
    }
    if (!own) {
        return backingFileBeneath(directory);
    }
    // The bytes it shows are its size, which a size limit that is not a whole number of its
    // blocks overstates; the limit counts only where the size cannot be had.
    const Answer<std::uint64_t> size = readSectors(directory + "/size");
    if (size.error()) {
        return Answer<Beneath>::failed(size.error());
    }
    const std::uint64_t limit = own->lo_sizelimit == 0 ? Range::unbounded : own->lo_sizelimit;
    const Range bytes = windowOf(own->lo_offset, size.hasValue() ? *size.value() : limit);
    if (own->lo_rdevice != 0) {
        return Beneath{beneath::DeviceRange{static_cast<dev_t>(own->lo_rdevice), bytes, false}};
    }
    const auto fileSystem = static_cast<dev_t>(own->lo_device);
    const auto inode = static_cast<ino_t>(own->lo_inode);
    return Beneath{beneath::FileRange{fileSystem, inode, bytes,
                                      loopFileSystemDevices(directory, fileSystem, inode, std::nullopt)}};
}

Answer<Beneath> SystemKernel::backingFileBeneath(const std::string& directory) const
{
    const Answer<std::string> backing = readAttribute(directory + "/loop/backing_file");
    const Answer<std::uint64_t> offset = readNumber(directory + "/loop/offset");
    const Answer<std::uint64_t> limit = readNumber(directory + "/loop/sizelimit");
    const Answer<std::uint64_t> size = readSectors(directory + "/size");
    for (const std::error_code& why : {backing.error(), offset.error(), limit.error(), size.error()}) {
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
        return Answer<Beneath>::failed(kernelError(KernelError::lostLoopFile));
    }
    const std::uint64_t shownLimit = limit.hasValue() && *limit.value() != 0 ? *limit.value() : Range::unbounded;
    const Range bytes = windowOf(offset.hasValue() ? std::optional{*offset.value()} : std::nullopt,
                                 size.hasValue() ? *size.value() : shownLimit);
    struct stat behind {};
    if (::stat(path.c_str(), &behind) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? Answer<Beneath>::failed(kernelError(KernelError::lostLoopFile))
                                                   : Answer<Beneath>::failed(errno);
    }
    if (S_ISBLK(behind.st_mode)) {
        return Beneath{beneath::DeviceRange{behind.st_rdev, bytes, false}};
    }
    if (!S_ISREG(behind.st_mode)) {
        return Answer<Beneath>::failed(kernelError(KernelError::lostLoopFile));
    }
    return Beneath{beneath::FileRange{behind.st_dev, behind.st_ino, bytes,
                                      loopFileSystemDevices(directory, behind.st_dev, behind.st_ino, path)}};
}

// The node sysfs names for the device in the device directory, if it is that very device;
// otherwise none.
Descriptor SystemKernel::openLoopNode(dev_t device, const std::string& directory) const
{
    const Answer<std::string> events = readAttribute(directory + "/uevent");
    if (!events.hasValue()) {
        return Descriptor{};
    }
    const std::string_view text = *events.value();
    const std::size_t line = text.starts_with("DEVNAME=") ? 0 : text.find("\nDEVNAME=");
    if (line == std::string_view::npos) {
        return Descriptor{};
    }
    const std::size_t from = text.find('=', line) + 1;
    const std::string_view name = text.substr(from, text.find('\n', from) - from);
    // A name that could lead out of the device directory is no node of it.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
        return Descriptor{};
    }
    Descriptor node = openForAsking(devices + "/" + std::string{name});
    struct stat info {};
    if (node.get() < 0 || ::fstat(node.get(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device) {
        return Descriptor{};
    }
    return node;
}

// The type of the file system the mount table shows with this number; nothing if it shows none,
// or if there is no mount table, as without /proc.
Answer<std::string> SystemKernel::mountedType(dev_t fileSystem) const
{
    const Answer<std::string> table = readAttribute(mounts, longestMountTable);
    if (table.error()) {
        return Answer<std::string>::failed(table.error());
    }
    const std::string number = numbers(fileSystem);
    std::string_view rest = table.hasValue() ? std::string_view{*table.value()} : std::string_view{};
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (const std::optional<std::string_view> type = typeOfMount(line, number)) {
            return std::string{*type};
        }
    }
    return Answer<std::string>::none();
}

// The devices the file behind a loop device lies on. A file system with an anonymous number is
// looked up by it in the mount table; a btrfs, whose files carry numbers of their own that the
// table does not show, or a file system mounted elsewhere, can only be asked through a
// descriptor of the file, opened by the name sysfs gives (name, where it was read already) and
// taken only where it is that file.
Answer<std::vector<dev_t>> SystemKernel::loopFileSystemDevices(const std::string& directory, dev_t fileSystem,
                                                               ino_t inode, std::optional<std::string> name) const
{
    if (major(fileSystem) != 0) {
        return std::vector<dev_t>{fileSystem};
    }
    const Answer<std::string> mounted = mountedType(fileSystem);
    if (mounted.error()) {
        return Answer<std::vector<dev_t>>::failed(mounted.error());
    }
    if (mounted.hasValue() && *mounted.value() != "btrfs") {
        return std::vector<dev_t>{};
    }
    if (!name) {
        const Answer<std::string> backing = readAttribute(directory + "/loop/backing_file");
        if (backing.error()) {
            return Answer<std::vector<dev_t>>::failed(backing.error());
        }
        if (!backing.hasValue()) {
            return Answer<std::vector<dev_t>>::failed(kernelError(KernelError::lostLoopFile));
        }
        name = *backing.value();
    }
    Answer<std::string> btrfsId = Answer<std::string>::none();
    {
        // Closed before sysfs is listed, so that one descriptor at a time will do.
        const Descriptor file = openForAsking(*name);
        struct stat info {};
        if (file.get() < 0) {
            return errno == EMFILE || errno == ENFILE || errno == ENOMEM
                       ? Answer<std::vector<dev_t>>::failed(errno)
                       : Answer<std::vector<dev_t>>::failed(kernelError(KernelError::lostLoopFile));
        }
        if (::fstat(file.get(), &info) != 0) {
            return Answer<std::vector<dev_t>>::failed(errno);
        }
        if (info.st_dev != fileSystem || info.st_ino != inode) {
            return Answer<std::vector<dev_t>>::failed(kernelError(KernelError::lostLoopFile));
        }
        btrfsId = btrfsIdOf(file.get());
    }
    if (btrfsId.error()) {
        return Answer<std::vector<dev_t>>::failed(btrfsId.error());
    }
    return btrfsId.hasValue() ? btrfsDevices(*btrfsId.value()) : std::vector<dev_t>{};
}

Answer<dev_t> SystemKernel::terminalDevice(int descriptor) const
{
    unsigned int number = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(descriptor, TIOCGDEV, &number) != 0) {
        return errno == ENOTTY || errno == EINVAL || errno == EIO ? Answer<dev_t>::none()
                                                                  : Answer<dev_t>::failed(errno);
    }
    return dev_t{number};
}

Answer<FileStatus> SystemKernel::peer(int master) const
{
    // Only a master has a number of its own; a slave or another file answers that it is none.
    unsigned int number = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(master, TIOCGPTN, &number) != 0) {
        return errno == ENOTTY || errno == EINVAL ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(errno);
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
        return errno == ENOTTY ? Answer<bool>{false} : Answer<bool>::failed(errno);
    }
    return session == ::getsid(0);
}

const Kernel& systemKernel()
{
    static const SystemKernel kernel{"/sys", "/dev", "/proc/self/mountinfo"};
    return kernel;
}
