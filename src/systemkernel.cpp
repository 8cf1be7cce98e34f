#include "systemkernel.h"

#include "descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Bounds on what is read, far above what the kernel writes: an attribute fills at most a page,
// and a mount table a line for each mount.
constexpr std::size_t longestAttribute = std::size_t{64} << 10U;
constexpr std::size_t longestMountTable = std::size_t{16} << 20U;

struct DirectoryCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// Opened without blocking on a FIFO, and never to become the controlling terminal.
Descriptor openForAsking(const std::string& path, int more = 0)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): open(2) is variadic.
    return Descriptor{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | more)};
}

constexpr unsigned int placeAndType = STATX_TYPE | STATX_MNT_ID;

// Why what a tree tells is not believed: its root is not of its type, or a file is covered.
struct Distrust {
    GuardError notOfType;
    GuardError covered;
};

// The files of a tree the kernel writes, each read only where it lies on the tree's root's own
// mount. The root is asked at the first file found, once for each question, since a mount may
// come or go between two.
class KernelFiles {
public:
    KernelFiles(const KernelTree& tree, Distrust reasons) : kernelTree{tree}, why{reasons} {}

    [[nodiscard]] const std::string& root() const { return kernelTree.root; }

    // The file at path read to its end, without its final newline, if it is at most longest bytes.
    [[nodiscard]] Answer<std::string> read(const std::string& path, std::size_t longest = longestAttribute) const
    {
        // Allocated before the attribute is opened, so that a lack of memory leaves nothing open.
        constexpr std::size_t page = 4096;
        std::string text(page, '\0');
        const Descriptor opened = openForAsking(path);
        if (opened.get() < 0) {
            return noEntryOr<std::string>(errno);
        }
        struct statx info {};
        if (::statx(opened.get(), "", AT_EMPTY_PATH, placeAndType, &info) != 0) {
            return Answer<std::string>::failed(errno);
        }
        if (const std::error_code notBelieved = whyNotBelieved(info)) {
            return Answer<std::string>::failed(notBelieved);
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
    [[nodiscard]] Answer<std::vector<std::string>> list(const std::string& path) const
    {
        std::vector<std::string> names;
        Descriptor opened = openForAsking(path, O_DIRECTORY);
        if (opened.get() < 0) {
            return noEntryOr<std::vector<std::string>>(errno);
        }
        struct statx info {};
        if (::statx(opened.get(), "", AT_EMPTY_PATH, placeAndType, &info) != 0) {
            return Answer<std::vector<std::string>>::failed(errno);
        }
        if (const std::error_code notBelieved = whyNotOnRootOf(info)) {
            return Answer<std::vector<std::string>>::failed(notBelieved);
        }
        const std::unique_ptr<DIR, DirectoryCloser> listing{::fdopendir(opened.get())};
        if (!listing) {
            return Answer<std::vector<std::string>>::failed(errno);
        }
        // The listing closes the descriptor from here on.
        static_cast<void>(opened.release());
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

    // Whether there is a file or directory at path, on the root's own mount.
    [[nodiscard]] Answer<bool> exists(const std::string& path) const
    {
        struct statx info {};
        if (::statx(AT_FDCWD, path.c_str(), 0, placeAndType, &info) != 0) {
            const Answer<bool> missing = noEntryOr<bool>(errno);
            return missing.hasNoEntry() ? Answer<bool>{false} : missing;
        }
        const std::error_code notBelieved = whyNotOnRootOf(info);
        return notBelieved ? Answer<bool>::failed(notBelieved) : Answer<bool>{true};
    }

private:
    [[nodiscard]] std::error_code whyNotBelieved(const struct statx& file) const
    {
        const Answer<Placement> root = rootPlacement();
        return root.hasValue() ? whyNotAnAttribute(file, *root.value(), why.covered) : root.error();
    }

    [[nodiscard]] std::error_code whyNotOnRootOf(const struct statx& file) const
    {
        const Answer<Placement> root = rootPlacement();
        return root.hasValue() ? whyNotOnRoot(placementOf(file), *root.value(), why.covered) : root.error();
    }

    [[nodiscard]] Answer<Placement> rootPlacement() const
    {
        if (!rootAnswer) {
            rootAnswer = askRoot();
        }
        return *rootAnswer;
    }

    [[nodiscard]] Answer<Placement> askRoot() const
    {
        struct statfs kind {};
        struct statx info {};
        if (::statfs(root().c_str(), &kind) != 0 || ::statx(AT_FDCWD, root().c_str(), 0, STATX_MNT_ID, &info) != 0) {
            return Answer<Placement>::failed(errno);
        }
        const std::error_code notBelieved = whyNotOfType(kind.f_type, kernelTree.type, why.notOfType);
        return notBelieved ? Answer<Placement>::failed(notBelieved) : Answer<Placement>{placementOf(info)};
    }

    const KernelTree& kernelTree;
    Distrust why;
    mutable std::optional<Answer<Placement>> rootAnswer;
};

const Distrust sysfsDistrust{GuardError::notSysfs, GuardError::coveredSysfs};

// What one question reads: sysfs, the device directory and proc.
struct Sources {
    KernelFiles sysfs;
    const std::string& devices;
    const KernelTree& proc;
};

std::string blockDirectory(const KernelFiles& sysfs, dev_t device)
{
    return sysfs.root() + "/dev/block/" + numbersOf(device);
}

// The numbers of the devices a directory of sysfs lists, each read from its dev attribute; no
// entry where there is no such directory.
Answer<std::vector<dev_t>> listedIn(const KernelFiles& sysfs, const std::string& directory)
{
    const Answer<std::vector<std::string>> names = sysfs.list(directory);
    if (!names.hasValue()) {
        return names.forwarded<std::vector<dev_t>>();
    }
    std::vector<Answer<std::string>> numbers;
    for (const std::string& name : *names.value()) {
        numbers.push_back(sysfs.read(std::string{directory}.append("/").append(name).append("/dev")));
    }
    return listedDevices(numbers);
}

Answer<Beneath> partitionIn(const KernelFiles& sysfs, const std::string& directory)
{
    return partitionBeneath(
        {sysfs.read(directory + "/../dev"), sysfs.read(directory + "/start"), sysfs.read(directory + "/size")});
}

Answer<Beneath> unlisted(const KernelFiles& sysfs)
{
    return unlistedDevice(sysfs.list(sysfs.root() + "/dev/block"));
}

// What the btrfs the file open on descriptor is on tells of itself; no entry for another file
// system.
Answer<BtrfsInfo> askBtrfs(int descriptor)
{
    struct statfs kind {};
    if (::fstatfs(descriptor, &kind) != 0) {
        return Answer<BtrfsInfo>::failed(errno);
    }
    if (!isBtrfs(kind.f_type)) {
        return Answer<BtrfsInfo>::none();
    }
    btrfs_ioctl_fs_info_args info{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(descriptor, BTRFS_IOC_FS_INFO, &info) != 0) {
        return Answer<BtrfsInfo>::failed(errno);
    }
    return btrfsInfoOf(info);
}

// The devices of a file system with an anonymous number that told btrfs of itself.
Answer<std::vector<dev_t>> anonymousDevices(const KernelFiles& sysfs, const Answer<BtrfsInfo>& btrfs)
{
    Answer<std::vector<dev_t>> told = devicesOfAnonymous(btrfs);
    if (!told.hasNoEntry()) {
        return told;
    }
    const BtrfsInfo& info = *btrfs.value();
    return btrfsDevices(info, listedIn(sysfs, sysfs.root() + "/fs/btrfs/" + info.id + "/devices"));
}

// The devices the file behind a loop device lies on. A file system with an anonymous number is
// looked up by it in the mount table; a btrfs, or a file system the table does not show, can
// only be asked through a descriptor of the file, opened by the name sysfs gives and taken only
// where it is that file.
Answer<std::vector<dev_t>> loopFileSystemDevices(const Sources& from, const std::string& directory,
                                                 const FileIdentity& file, std::optional<std::string> name)
{
    Answer<std::vector<dev_t>> byNumber = devicesOfItsNumber(file.fileSystem);
    if (!byNumber.hasNoEntry()) {
        return byNumber;
    }
    const KernelFiles proc{from.proc, {GuardError::foreignMountTable, GuardError::foreignMountTable}};
    Answer<std::vector<dev_t>> byType = devicesByMountedType(
        mountedType(proc.read(proc.root() + "/self/mountinfo", longestMountTable), file.fileSystem));
    if (!byType.hasNoEntry()) {
        return byType;
    }
    if (!name) {
        const Answer<std::string> attached = nameOfAttachedFile(from.sysfs.read(directory + "/loop/backing_file"));
        if (!attached.hasValue()) {
            return attached.forwarded<std::vector<dev_t>>();
        }
        name = *attached.value();
    }
    Answer<BtrfsInfo> btrfs = Answer<BtrfsInfo>::none();
    {
        // Closed before sysfs is listed, so that one descriptor at a time will do.
        const Descriptor opened = openForAsking(*name);
        if (opened.get() < 0) {
            return Answer<std::vector<dev_t>>::failed(whyLoopFileUnreached(errno));
        }
        struct stat info {};
        if (::fstat(opened.get(), &info) != 0) {
            return Answer<std::vector<dev_t>>::failed(errno);
        }
        if (const std::error_code why = whyNotTheLoopsFile(info, file)) {
            return Answer<std::vector<dev_t>>::failed(why);
        }
        btrfs = askBtrfs(opened.get());
    }
    return anonymousDevices(from.sysfs, btrfs);
}

// What lies beneath the loop device numbered device, which told status of itself, or whose
// status sysfs told by name.
Answer<Beneath> loopStatusBeneath(const Sources& from, dev_t device, const LoopStatus& status,
                                  std::optional<std::string> name)
{
    const std::string directory = blockDirectory(from.sysfs, device);
    const Answer<std::string> size = from.sysfs.read(directory + "/size");
    if (size.error()) {
        return size.forwarded<Beneath>();
    }
    return loopBeneath(status, size,
                       status.liesOverAFile() ? loopFileSystemDevices(from, directory, status.file, std::move(name))
                                              : Answer<std::vector<dev_t>>{std::vector<dev_t>{}});
}

// Where the loop device cannot be asked, the name sysfs gives its file stands in, which a rename
// or a mount may have moved.
Answer<Beneath> namedLoopBeneath(const Sources& from, dev_t device, const std::string& directory)
{
    const Answer<std::string> name = loopFileName(from.sysfs.read(directory + "/loop/backing_file"));
    if (name.error()) {
        return name.forwarded<Beneath>();
    }
    if (name.hasNoEntry()) {
        // A loop device with nothing attached has no loop directory, but it is listed.
        const Answer<bool> listed = from.sysfs.exists(directory);
        if (!listed.hasValue()) {
            return listed.forwarded<Beneath>();
        }
        return *listed.value() ? Answer<Beneath>{beneath::Bottom{}} : unlisted(from.sysfs);
    }
    struct stat behind {};
    if (::stat(name.value()->c_str(), &behind) != 0) {
        return Answer<Beneath>::failed(whyLoopFileUnreached(errno));
    }
    const Answer<LoopStatus> status = loopStatusNamed(behind, from.sysfs.read(directory + "/loop/offset"),
                                                      from.sysfs.read(directory + "/loop/sizelimit"));
    if (!status.hasValue()) {
        return status.forwarded<Beneath>();
    }
    return loopStatusBeneath(from, device, *status.value(), *name.value());
}

// The node sysfs names for the device in the device directory, if it is that very device; no
// entry where the name of its file must stand in.
Answer<Descriptor> openLoopNode(const Sources& from, dev_t device, const std::string& directory)
{
    const Answer<std::string> name = nodeName(from.sysfs.read(directory + "/uevent"));
    if (!name.hasValue()) {
        return name.forwarded<Descriptor>();
    }
    Descriptor node = openForAsking(from.devices + "/" + *name.value());
    if (node.get() < 0) {
        const std::error_code why = whyNodeMustBeAsked(errno);
        return why ? Answer<Descriptor>::failed(why) : Answer<Descriptor>::none();
    }
    struct stat info {};
    if (::fstat(node.get(), &info) != 0) {
        return Answer<Descriptor>::failed(errno);
    }
    return isNodeOf(info, device) ? Answer<Descriptor>{std::move(node)} : Answer<Descriptor>::none();
}

// The loop device's own answer names what is behind it exactly: it is asked through the
// descriptor given, or else through its node.
Answer<Beneath> askLoop(const Sources& from, dev_t device, int descriptor, const std::string& directory)
{
    loop_info64 info{};
    {
        const Answer<Descriptor> node = descriptor < 0 ? openLoopNode(from, device, directory) : Descriptor{};
        if (node.hasNoEntry()) {
            return namedLoopBeneath(from, device, directory);
        }
        if (node.error()) {
            return node.forwarded<Beneath>();
        }
        const int asked = descriptor < 0 ? node.value()->get() : descriptor;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        if (::ioctl(asked, LOOP_GET_STATUS64, &info) != 0) {
            return nothingAttachedOr(errno);
        }
    }
    return loopStatusBeneath(from, device, loopStatusOf(info), std::nullopt);
}

}  // namespace

SystemKernel::SystemKernel(KernelTree sysfsTree, std::string deviceDirectory, KernelTree procTree)
    : sysfs{std::move(sysfsTree)}, devices{std::move(deviceDirectory)}, proc{std::move(procTree)}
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
    Answer<std::vector<dev_t>> byNumber = devicesOfItsNumber(fileSystem);
    if (!byNumber.hasNoEntry()) {
        return byNumber;
    }
    return anonymousDevices(KernelFiles{sysfs, sysfsDistrust}, askBtrfs(descriptor));
}

Answer<Beneath> SystemKernel::beneath(dev_t device, int descriptor) const
{
    const Sources from{KernelFiles{sysfs, sysfsDistrust}, devices, proc};
    const std::string directory = blockDirectory(from.sysfs, device);
    // Only the loop driver tells of a file behind its disks, which all have its major, and so
    // may their partitions; a loop device answers for its whole disk alone, and can say so
    // itself whatever sysfs lists.
    if (isLoopDriversDevice(device)) {
        const Answer<bool> partition = isPartition(from.sysfs.read(directory + "/partition"));
        if (!partition.hasValue()) {
            return partition.forwarded<Beneath>();
        }
        return *partition.value() ? partitionIn(from.sysfs, directory) : askLoop(from, device, descriptor, directory);
    }
    // Every whole disk lists the devices beneath it, if only none; a partition lists none.
    const Answer<std::vector<dev_t>> slaves = listedIn(from.sysfs, directory + "/slaves");
    if (!slaves.hasNoEntry()) {
        return wholeDisksBeneath(slaves);
    }
    const Answer<bool> partition = isPartition(from.sysfs.read(directory + "/partition"));
    if (!partition.hasValue()) {
        return partition.forwarded<Beneath>();
    }
    return *partition.value() ? partitionIn(from.sysfs, directory) : unlisted(from.sysfs);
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
    static const SystemKernel kernel{{"/sys", SYSFS_MAGIC}, "/dev", {"/proc", PROC_SUPER_MAGIC}};
    return kernel;
}
