#include "describedkernel.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

std::string numbers(dev_t device)
{
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Where device nodes live, so that a block device's own node is a file of no file system a
// test describes.
const dev_t devtmpfs = makedev(0, 5);

}  // namespace

void DescribedKernel::open(int descriptor, FileStatus status, bool writable)
{
    status.writable = writable;
    descriptors[descriptor] = {status};
}

void DescribedKernel::file(const std::string& path, Answer<FileStatus> status)
{
    paths[path] = std::move(status);
}

void DescribedKernel::attribute(dev_t device, const std::string& name, Answer<std::string> text)
{
    attributes[{device, name}] = std::move(text);
}

void DescribedKernel::directory(dev_t device, const std::string& name, Answer<std::vector<std::string>> names)
{
    directories[{device, name}] = std::move(names);
}

void DescribedKernel::loopStatusOf(int descriptor, Answer<LoopStatus> status)
{
    loops[descriptor] = status;
}

void DescribedKernel::terminalBehind(int descriptor, Answer<dev_t> terminal)
{
    terminals[descriptor] = terminal;
}

void DescribedKernel::peerOf(int master, Answer<FileStatus> slave)
{
    peers[master] = slave;
}

void DescribedKernel::sysfsEntry(dev_t device, std::uint64_t sectors)
{
    attribute(device, "dev", {numbers(device)});
    attribute(device, "size", {std::to_string(sectors)});
}

void DescribedKernel::disk(dev_t device, std::uint64_t sectors)
{
    sysfsEntry(device, sectors);
    directory(device, "slaves", {std::vector<std::string>{".", ".."}});
}

void DescribedKernel::partition(dev_t device, dev_t whole, std::uint64_t start, std::uint64_t sectors)
{
    sysfsEntry(device, sectors);
    attribute(device, "partition", {"1"});
    attribute(device, "start", {std::to_string(start)});
    attribute(device, "../dev", {numbers(whole)});
}

void DescribedKernel::loopDevice(dev_t device, const std::string& backing, std::uint64_t offset, std::uint64_t sectors)
{
    disk(device, sectors);
    attribute(device, "loop/backing_file", {backing});
    attribute(device, "loop/offset", {std::to_string(offset)});
    attribute(device, "loop/sizelimit", {"0"});
}

void DescribedKernel::mapped(dev_t device, const std::vector<dev_t>& beneath)
{
    std::vector<std::string> names{".", ".."};
    for (const dev_t below : beneath) {
        const std::string name = "dev" + std::to_string(major(below)) + "-" + std::to_string(minor(below));
        names.push_back(name);
        attribute(device, "slaves/" + name + "/dev", {numbers(below)});
    }
    attribute(device, "dev", {numbers(device)});
    directory(device, "slaves", {names});
}

Answer<FileStatus> DescribedKernel::describe(int descriptor) const
{
    return lookUp(descriptors, descriptor);
}

Answer<FileStatus> DescribedKernel::describe(const std::string& path) const
{
    return lookUp(paths, path);
}

Answer<std::string> DescribedKernel::attribute(dev_t device, std::string_view name) const
{
    return lookUp(attributes, Key{device, std::string{name}});
}

Answer<std::vector<std::string>> DescribedKernel::entries(dev_t device, std::string_view name) const
{
    return lookUp(directories, Key{device, std::string{name}});
}

Answer<LoopStatus> DescribedKernel::loopStatus(int descriptor) const
{
    return lookUp(loops, descriptor);
}

Answer<dev_t> DescribedKernel::terminalDevice(int descriptor) const
{
    return lookUp(terminals, descriptor);
}

Answer<FileStatus> DescribedKernel::peer(int master) const
{
    return lookUp(peers, master);
}

FileStatus regularFile(dev_t fileSystem, ino_t inode)
{
    return {S_IFREG, fileSystem, inode, 0, false};
}

FileStatus fifo(dev_t fileSystem, ino_t inode)
{
    return {S_IFIFO, fileSystem, inode, 0, false};
}

FileStatus blockDevice(dev_t device)
{
    return {S_IFBLK, devtmpfs, device, device, false};
}

FileStatus characterDevice(dev_t device, dev_t fileSystem, ino_t inode)
{
    return {S_IFCHR, fileSystem == 0 ? devtmpfs : fileSystem, inode == 0 ? device : inode, device, false};
}
