#include "systemkernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <memory>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

// Bounds on what is read, far above what the kernel writes: an attribute fills at most a page,
// and a mount table a line for each mount.
constexpr std::size_t longestAttribute = std::size_t{64} << 10U;
constexpr std::size_t longestMountTable = std::size_t{16} << 20U;

template <typename Value>
Answer<Value> failedWithErrno()
{
    return Answer<Value>::failed(errno);
}

// Opened for reading only, without blocking on a FIFO, and never to become the controlling
// terminal.
constexpr int forAsking = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

Answer<Descriptor> openForAsking(const std::string& path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
    Descriptor opened{::open(path.c_str(), forAsking)};
    return opened.get() >= 0 ? Answer<Descriptor>{std::move(opened)} : failedWithErrno<Descriptor>();
}

// Why what a tree tells is not believed: its root is not of its type, or a path of it crosses
// into another mount.
struct Distrust {
    GuardError notOfType;
    GuardError covered;
};

const Distrust sysfsDistrust{GuardError::notSysfs, GuardError::coveredSysfs};
const Distrust procDistrust{GuardError::foreignMountTable, GuardError::foreignMountTable};

// The path of a tree opened with openat2's flags by the kernel, beneath the tree's root and
// never across a mount. The root is opened and asked its type anew each time, since a mount may
// come or go between two paths.
Answer<Descriptor> openInTree(const KernelTree& tree, const Distrust& why, const std::string& path, std::uint64_t flags)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): open(2) is variadic.
    const Descriptor root{::open(tree.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (root.get() < 0) {
        return notOfTypeOr<Descriptor>({errno, std::generic_category()}, why.notOfType);
    }
    struct statfs kind {};
    if (::fstatfs(root.get(), &kind) != 0) {
        return failedWithErrno<Descriptor>();
    }
    if (const std::error_code notBelieved = whyNotOfType(kind.f_type, tree.type, why.notOfType)) {
        return Answer<Descriptor>::failed(notBelieved);
    }
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 1;; ++attempt) {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): syscall(2) is variadic.
        const long opened = ::syscall(SYS_openat2, root.get(), path.c_str(), &how, sizeof how);
        if (opened >= 0) {
            return Descriptor{static_cast<int>(opened)};
        }
        if (!asksAgain(errno, attempt)) {
            return noEntryOrCoveredOr<Descriptor>({errno, std::generic_category()}, why.covered);
        }
    }
}

// The file at path in a tree, read to its end, without its final newline, if it is at most
// longest bytes.
Answer<std::string> readInTree(const KernelTree& tree, const Distrust& why, const std::string& path,
                               std::size_t longest)
{
    // Allocated before the file is opened, so that a lack of memory leaves nothing open.
    constexpr std::size_t page = 4096;
    std::string text(page, '\0');
    const Answer<Descriptor> opened = openInTree(tree, why, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened.hasValue()) {
        return opened.forwarded<std::string>();
    }
    const int file = opened.value()->get();
    struct stat info {};
    if (::fstat(file, &info) != 0) {
        return failedWithErrno<std::string>();
    }
    if (const std::error_code notAFile = whyNotAnAttribute(info.st_mode)) {
        return Answer<std::string>::failed(notAFile);
    }
    std::size_t length = 0;
    for (;;) {
        if (length == text.size()) {
            if (length > longest) {
                return Answer<std::string>::failed(guardError(GuardError::endlessAttribute));
            }
            text.resize(std::min(text.size() * 2, longest + 1));
        }
        const ssize_t got = ::read(file, &text[length], text.size() - length);
        if (got == 0) {
            break;
        }
        if (got > 0) {
            length += static_cast<std::size_t>(got);
        } else if (errno != EINTR) {
            return failedWithErrno<std::string>();
        }
    }
    text.resize(length);
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

struct DirectoryCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

}  // namespace

SystemCalls::SystemCalls(KernelTree sysfsTree, std::string deviceDirectory, KernelTree procTree)
    : sysfs{std::move(sysfsTree)}, devices{std::move(deviceDirectory)}, proc{std::move(procTree)}
{
}

Answer<std::string> SystemCalls::sysfsFile(const std::string& path) const
{
    return readInTree(sysfs, sysfsDistrust, path, longestAttribute);
}

Answer<std::vector<std::string>> SystemCalls::sysfsListing(const std::string& path) const
{
    std::vector<std::string> names;
    Answer<Descriptor> opened = openInTree(sysfs, sysfsDistrust, path, O_RDONLY | O_DIRECTORY);
    if (!opened.hasValue()) {
        return opened.forwarded<std::vector<std::string>>();
    }
    const std::unique_ptr<DIR, DirectoryCloser> listing{::fdopendir(opened.value()->get())};
    if (!listing) {
        return failedWithErrno<std::vector<std::string>>();
    }
    // The listing closes the descriptor from here on.
    static_cast<void>(opened.value()->release());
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
        return failedWithErrno<std::vector<std::string>>();
    }
    return names;
}

Answer<bool> SystemCalls::sysfsEntry(const std::string& path) const
{
    const Answer<Descriptor> opened = openInTree(sysfs, sysfsDistrust, path, O_PATH | O_NOFOLLOW);
    return opened.hasValue() ? Answer<bool>{true} : opened.forwarded<bool>();
}

Answer<std::string> SystemCalls::mountTable() const
{
    return readInTree(proc, procDistrust, "self/mountinfo", longestMountTable);
}

Answer<int> SystemCalls::statusFlags(int descriptor) const
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    const int flags = ::fcntl(descriptor, F_GETFL);
    return flags >= 0 ? Answer<int>{flags} : failedWithErrno<int>();
}

Answer<struct stat> SystemCalls::fileStatus(int descriptor) const
{
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 ? Answer<struct stat>{info} : failedWithErrno<struct stat>();
}

Answer<FileSystemType> SystemCalls::fileSystemType(int descriptor) const
{
    struct statfs kind {};
    return ::fstatfs(descriptor, &kind) == 0 ? Answer<FileSystemType>{kind.f_type} : failedWithErrno<FileSystemType>();
}

Answer<BtrfsInfo> SystemCalls::btrfsInfo(int descriptor) const
{
    btrfs_ioctl_fs_info_args info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    return ::ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) == 0 ? Answer<BtrfsInfo>{btrfsInfoOf(info)}
                                                              : failedWithErrno<BtrfsInfo>();
}

Answer<LoopStatus> SystemCalls::loopStatus(int descriptor) const
{
    loop_info64 info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    return ::ioctl(descriptor, LOOP_GET_STATUS64, &info) == 0 ? Answer<LoopStatus>{loopStatusOf(info)}
                                                              : failedWithErrno<LoopStatus>();
}

Answer<Descriptor> SystemCalls::openNode(const std::string& name) const
{
    return openForAsking(devices + "/" + name);
}

Answer<Descriptor> SystemCalls::openFile(const std::string& path) const
{
    return openForAsking(path);
}

Answer<struct stat> SystemCalls::fileStatusAt(const std::string& path) const
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? Answer<struct stat>{info} : failedWithErrno<struct stat>();
}

Answer<dev_t> SystemCalls::terminalNumber(int descriptor) const
{
    unsigned int number = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    return ::ioctl(descriptor, TIOCGDEV, &number) == 0 ? Answer<dev_t>{dev_t{number}} : failedWithErrno<dev_t>();
}

Answer<unsigned int> SystemCalls::terminalIndex(int master) const
{
    unsigned int index = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    return ::ioctl(master, TIOCGPTN, &index) == 0 ? Answer<unsigned int>{index} : failedWithErrno<unsigned int>();
}

Answer<Descriptor> SystemCalls::openPeer(int master) const
{
    // Opened by path only, which starts nothing on the terminal and so cannot hang it up.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): ioctl(2) is variadic.
    Descriptor slave{::ioctl(master, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC)};
    return slave.get() >= 0 ? Answer<Descriptor>{std::move(slave)} : failedWithErrno<Descriptor>();
}

Answer<pid_t> SystemCalls::peerSession(int master) const
{
    pid_t session = 0;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    return ::ioctl(master, TIOCGSID, &session) == 0 ? Answer<pid_t>{session} : failedWithErrno<pid_t>();
}

pid_t SystemCalls::ownSession() const
{
    return ::getsid(0);
}

const Kernel& systemKernel()
{
    static const SystemCalls calls{{"/sys", SYSFS_MAGIC}, "/dev", {"/proc", PROC_SUPER_MAGIC}};
    static const LinuxKernel kernel{calls};
    return kernel;
}
