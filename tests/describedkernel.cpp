/*
 * Answers a kernel's questions from maps that a test fills beforehand, and builds the values that
 * go into them. Describing the same key again replaces the earlier answer, so a test can change
 * its kernel between questions. Each question raises the shared counter behind questions(),
 * whether or not an entry is found. A missing entry gives none(), except for a file system's
 * devices and a controlling terminal, which have defaults.
 */
#include "describedkernel.h"

#include "linuxreplies.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Where device nodes live, so that a block device's own node is a file of no file system a
// test describes.
const dev_t devtmpfs = makedev(0, 5);

// Any descriptor, for what is told whatever the question is asked through.
constexpr int anyDescriptor = -2;

Range window(std::uint64_t offset, std::uint64_t shown)
{
    return Range{0, shown}.within(Range{offset, Range::unbounded});
}

}  // namespace

void DescribedKernel::open(int descriptor, FileStatus status, bool writable)
{
    // The argument replaces whatever flag the status carried; the caller's own copy is untouched.
    status.writable = writable;
    descriptors.insert_or_assign(descriptor, status);
}

void DescribedKernel::fileSystem(dev_t fileSystem, Answer<std::vector<dev_t>> lyingOn)
{
    fileSystems.insert_or_assign(fileSystem, std::move(lyingOn));
}

void DescribedKernel::beneath(dev_t device, Answer<Beneath> answer)
{
    // Stored under -2, which beneathThrough's entries for real descriptors do not overwrite, so
    // both kinds can stand for one device.
    devices.insert_or_assign({device, anyDescriptor}, std::move(answer));
}

void DescribedKernel::beneathThrough(dev_t device, int descriptor, Answer<Beneath> answer)
{
    devices.insert_or_assign({device, descriptor}, std::move(answer));
}

void DescribedKernel::terminalBehind(int descriptor, Answer<dev_t> terminal)
{
    terminals.insert_or_assign(descriptor, terminal);
}

void DescribedKernel::peerOf(int master, Answer<FileStatus> slave)
{
    peers.insert_or_assign(master, slave);
}

void DescribedKernel::controlling(int master, Answer<bool> controls)
{
    controllers.insert_or_assign(master, controls);
}

Answer<FileStatus> DescribedKernel::describe(int descriptor) const
{
    return lookUp(descriptors, descriptor);
}

Answer<std::vector<dev_t>> DescribedKernel::fileSystemDevices(int /*descriptor*/, dev_t fileSystem) const
{
    // Counted by hand, since lookUp would give none() where a default is due.
    ++asked;
    const auto found = fileSystems.find(fileSystem);
    if (found != fileSystems.end()) {
        return found->second;
    }
    return isAnonymous(fileSystem) ? std::vector<dev_t>{} : std::vector<dev_t>{fileSystem};
}

Answer<Beneath> DescribedKernel::beneath(dev_t device, int descriptor) const
{
    // The entry for this very descriptor wins over the general one: with one for 3 and one for
    // any, asking through 4 gets the latter. Testing with contains keeps the fallback from
    // counting one question twice.
    if (descriptor >= 0 && devices.contains({device, descriptor})) {
        return lookUp(devices, std::pair{device, descriptor});
    }
    return lookUp(devices, std::pair{device, anyDescriptor});
}

Answer<dev_t> DescribedKernel::terminalDevice(int descriptor) const
{
    return lookUp(terminals, descriptor);
}

Answer<FileStatus> DescribedKernel::peer(int master) const
{
    return lookUp(peers, master);
}

Answer<bool> DescribedKernel::controlsThisProcess(int master) const
{
    ++asked;
    const auto found = controllers.find(master);
    // Not lookUp, whose none() would differ from a plain false.
    return found == controllers.end() ? Answer<bool>{false} : found->second;
}

FileStatus regularFile(dev_t fileSystem, ino_t inode)
{
    return {S_IFREG, {fileSystem, inode}, 0, false};
}

FileStatus fifo(dev_t fileSystem, ino_t inode)
{
    return {S_IFIFO, {fileSystem, inode}, 0, false};
}

FileStatus blockDevice(dev_t device)
{
    // The device number doubles as inode, so nodes of different devices are different files.
    return {S_IFBLK, {devtmpfs, device}, device, false};
}

FileStatus characterDevice(dev_t device, dev_t fileSystem, ino_t inode)
{
    // Zero means not given, separately for each: with only a device, the file is {devtmpfs,
    // device}.
    return {S_IFCHR, {fileSystem == 0 ? devtmpfs : fileSystem, inode == 0 ? device : inode}, device, false};
}

Beneath wholeDisk()
{
    return beneath::Bottom{};
}

Beneath partitionOf(dev_t disk, std::uint64_t start, std::uint64_t size)
{
    // Only the last flag tells this from loopOverDevice with the same numbers.
    return beneath::DeviceRange{disk, window(start, size), true};
}

Beneath loopOverFile(const FileStatus& file, std::uint64_t offset, std::uint64_t shown)
{
    // Follows the default of fileSystemDevices, but does not see what a test set with
    // fileSystem(); such a test passes the devices to loopOverFileOn.
    return loopOverFileOn(file, offset, shown,
                          isAnonymous(file.file.fileSystem) ? std::vector<dev_t>{}
                                                            : std::vector<dev_t>{file.file.fileSystem});
}

Beneath loopOverFileOn(const FileStatus& file, std::uint64_t offset, std::uint64_t shown,
                       Answer<std::vector<dev_t>> fileSystemDevices)
{
    return beneath::FileRange{file.file, window(offset, shown), std::move(fileSystemDevices)};
}

Beneath loopOverDevice(dev_t device, std::uint64_t offset, std::uint64_t shown)
{
    return beneath::DeviceRange{device, window(offset, shown), false};
}

Beneath mappedOnto(std::vector<dev_t> devices)
{
    return beneath::WholeDevices{std::move(devices)};
}
