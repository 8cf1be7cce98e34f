#include "linuxkernel.h"

#include <fcntl.h>
#include <optional>
#include <utility>

namespace {

// A device's entry in sysfs, the directory its attributes are read from.
std::string entryOf(dev_t device)
{
    return "dev/block/" + numbersOf(device);
}

// The numbers of the devices a directory of sysfs lists, each read from its dev attribute; no
// entry where there is no such directory.
Answer<std::vector<dev_t>> listedIn(const LinuxCalls& calls, const std::string& directory)
{
    const Answer<std::vector<std::string>> names = calls.sysfsListing(directory);
    if (!names.hasValue()) {
        return names.forwarded<std::vector<dev_t>>();
    }
    std::vector<Answer<std::string>> numbers;
    for (const std::string& name : *names.value()) {
        numbers.push_back(calls.sysfsFile(std::string{directory}.append("/").append(name).append("/dev")));
    }
    return listedDevices(numbers);
}

// What the btrfs the file open on descriptor is on tells of itself; no entry for another file
// system.
Answer<BtrfsInfo> btrfsOf(const LinuxCalls& calls, int descriptor)
{
    const Answer<FileSystemType> type = calls.fileSystemType(descriptor);
    if (!type.hasValue()) {
        return type.forwarded<BtrfsInfo>();
    }
    return isBtrfs(*type.value()) ? calls.btrfsInfo(descriptor) : Answer<BtrfsInfo>::none();
}

// The devices of a file system with an anonymous number that told btrfs of itself, or not.
Answer<std::vector<dev_t>> anonymousDevices(const LinuxCalls& calls, const Answer<BtrfsInfo>& btrfs)
{
    Answer<std::vector<dev_t>> told = devicesOfAnonymous(btrfs);
    if (!told.hasNoEntry()) {
        return told;
    }
    const BtrfsInfo& info = *btrfs.value();
    return btrfsDevices(info, listedIn(calls, "fs/btrfs/" + info.id + "/devices"));
}

// The devices the file behind the loop device numbered device lies on: its number decides; or
// the mount table's type for it; or else the file, opened by the name sysfs gives, where the
// loop device did not name it already, and taken only where it is that very file, tells
// whether it is of a btrfs, whose devices sysfs lists.
Answer<std::vector<dev_t>> loopFileSystemDevices(const LinuxCalls& calls, dev_t device, const FileIdentity& file,
                                                 std::optional<std::string> name)
{
    Answer<std::vector<dev_t>> byNumber = devicesOfItsNumber(file.fileSystem);
    if (!byNumber.hasNoEntry()) {
        return byNumber;
    }
    const Concern loopFile{device, name.value_or("")};
    Answer<std::vector<dev_t>> byType = devicesByMountedType(mountedType(calls.mountTable(), file.fileSystem));
    if (!byType.hasNoEntry()) {
        return byType.concerning(loopFile);
    }
    if (!name) {
        const Answer<std::string> attached =
            nameOfAttachedFile(calls.sysfsFile(entryOf(device) + "/loop/backing_file"));
        if (!attached.hasValue()) {
            return attached.forwarded<std::vector<dev_t>>().concerning(loopFile);
        }
        name = *attached.value();
    }
    const Concern named{device, *name};
    Answer<BtrfsInfo> btrfs = Answer<BtrfsInfo>::none();
    {
        // Closed before sysfs is listed, so that one descriptor at a time will do.
        const Answer<Descriptor> opened = calls.openFile(*name);
        if (!opened.hasValue()) {
            return lostLoopFileOr<std::vector<dev_t>>(opened.error()).concerning(named);
        }
        const Answer<struct stat> reached = calls.fileStatus(opened.value()->get());
        if (!reached.hasValue()) {
            return reached.forwarded<std::vector<dev_t>>().concerning(named);
        }
        if (const std::error_code why = whyNotTheLoopsFile(*reached.value(), file)) {
            return Answer<std::vector<dev_t>>::failed(why, named);
        }
        btrfs = btrfsOf(calls, opened.value()->get());
    }
    return anonymousDevices(calls, btrfs).concerning(named);
}

// What lies beneath the loop device numbered device, which told status of itself, or whose
// status sysfs told by the name of its file.
Answer<Beneath> loopStatusBeneath(const LinuxCalls& calls, dev_t device, const LoopStatus& status,
                                  std::optional<std::string> name)
{
    const Answer<std::string> size = calls.sysfsFile(entryOf(device) + "/size");
    if (size.error()) {
        return size.forwarded<Beneath>();
    }
    return loopBeneath(status, size,
                       status.liesOverAFile() ? loopFileSystemDevices(calls, device, status.file, std::move(name))
                                              : Answer<std::vector<dev_t>>{std::vector<dev_t>{}});
}

// Where the loop device cannot be asked, the name sysfs gives its file stands in, which a rename
// or a mount may have moved.
Answer<Beneath> namedLoopBeneath(const LinuxCalls& calls, dev_t device)
{
    const std::string entry = entryOf(device);
    const Answer<std::string> name = loopFileName(calls.sysfsFile(entry + "/loop/backing_file"));
    if (name.hasNoEntry()) {
        // A loop device with nothing attached has no loop directory.
        return Beneath{beneath::Bottom{}};
    }
    if (!name.hasValue()) {
        return name.forwarded<Beneath>();
    }
    const Answer<std::string> offset = calls.sysfsFile(entry + "/loop/offset");
    const Answer<std::string> limit = calls.sysfsFile(entry + "/loop/sizelimit");
    const Answer<struct stat> behind = calls.fileStatusAt(*name.value());
    if (!behind.hasValue()) {
        return lostLoopFileOr<Beneath>(behind.error()).concerning({device, *name.value()});
    }
    const Answer<LoopStatus> status = loopStatusNamed(*behind.value(), offset, limit);
    if (!status.hasValue()) {
        return status.forwarded<Beneath>();
    }
    return loopStatusBeneath(calls, device, *status.value(), *name.value());
}

// What the loop device tells of itself through its node, the one its uevent names in the device
// directory, asked only once its number shows it is that very device; no entry where the name
// of its file must stand in.
Answer<LoopStatus> loopStatusOfNode(const LinuxCalls& calls, dev_t device)
{
    const Answer<std::string> name = nodeNameOf(device, calls.sysfsFile(entryOf(device) + "/uevent"));
    if (!name.hasValue()) {
        return name.forwarded<LoopStatus>();
    }
    const Answer<Descriptor> node = calls.openNode(*name.value());
    if (!node.hasValue()) {
        return noNodeOr<LoopStatus>(node.error());
    }
    const Answer<struct stat> info = calls.fileStatus(node.value()->get());
    if (!info.hasValue()) {
        return info.forwarded<LoopStatus>();
    }
    return isNodeOf(*info.value(), device) ? calls.loopStatus(node.value()->get()) : Answer<LoopStatus>::none();
}

// The loop device's own answer names what is behind it exactly: it is asked through the
// descriptor given, or else through its node.
Answer<Beneath> loopDeviceBeneath(const LinuxCalls& calls, dev_t device, int descriptor)
{
    const Answer<LoopStatus> status = descriptor >= 0 ? calls.loopStatus(descriptor) : loopStatusOfNode(calls, device);
    if (status.hasNoEntry()) {
        return namedLoopBeneath(calls, device);
    }
    if (!status.hasValue()) {
        return nothingAttachedOr(status.error());
    }
    return loopStatusBeneath(calls, device, *status.value(), std::nullopt);
}

// What lies beneath a device that sysfs lists, by what it is.
Answer<Beneath> listedDeviceBeneath(const LinuxCalls& calls, dev_t device, int descriptor)
{
    const std::string entry = entryOf(device);
    const Answer<bool> partition = isPartition(calls.sysfsFile(entry + "/partition"));
    if (!partition.hasValue()) {
        return partition.forwarded<Beneath>();
    }
    switch (kindOf(device, *partition.value())) {
    case DeviceKind::partition:
        return partitionBeneath(
            {calls.sysfsFile(entry + "/../dev"), calls.sysfsFile(entry + "/start"), calls.sysfsFile(entry + "/size")});
    case DeviceKind::loopDevice:
        return loopDeviceBeneath(calls, device, descriptor);
    case DeviceKind::disk:
        break;
    }
    return wholeDisksBeneath(listedIn(calls, entry + "/slaves"));
}

// What lies beneath a device, where sysfs lists it; where it does not, what was found decides.
Answer<Beneath> deviceBeneath(const LinuxCalls& calls, dev_t device, int descriptor)
{
    const std::string entry = entryOf(device);
    Answer<bool> listed = isListedBy(device, calls.sysfsFile(entry + "/dev"));
    if (listed.hasNoEntry()) {
        listed = isListedWithoutNumber(calls.sysfsEntry(entry));
    }
    if (listed.hasNoEntry()) {
        return unlistedDevice(calls.sysfsListing("dev/block"));
    }
    return listed.hasValue() ? listedDeviceBeneath(calls, device, descriptor) : listed.forwarded<Beneath>();
}

}  // namespace

LinuxKernel::LinuxKernel(const LinuxCalls& asked) : calls{asked} {}

Answer<FileStatus> LinuxKernel::describe(int descriptor) const
{
    const Answer<int> flags = calls.statusFlags(descriptor);
    if (!flags.hasValue()) {
        return notOpenOr(flags.error());
    }
    const Answer<struct stat> info = calls.fileStatus(descriptor);
    if (!info.hasValue()) {
        return notOpenOr(info.error());
    }
    return statusOf(*info.value(), *flags.value());
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a number share only a type.
Answer<std::vector<dev_t>> LinuxKernel::fileSystemDevices(int descriptor, dev_t fileSystem) const
{
    // Only a file system with an anonymous number may be a btrfs, so only one is asked.
    Answer<std::vector<dev_t>> byNumber = devicesOfItsNumber(fileSystem);
    if (!byNumber.hasNoEntry()) {
        return byNumber;
    }
    return anonymousDevices(calls, btrfsOf(calls, descriptor));
}

Answer<Beneath> LinuxKernel::beneath(dev_t device, int descriptor) const
{
    return deviceBeneath(calls, device, descriptor).concerning({device, ""});
}

Answer<dev_t> LinuxKernel::terminalDevice(int descriptor) const
{
    const Answer<dev_t> number = calls.terminalNumber(descriptor);
    return number.hasValue() ? number : noTerminalOr(number.error());
}

Answer<FileStatus> LinuxKernel::peer(int master) const
{
    const Answer<unsigned int> index = calls.terminalIndex(master);
    if (!index.hasValue()) {
        return noMasterOr(index.error());
    }
    const Answer<Descriptor> slave = calls.openPeer(master);
    if (!slave.hasValue()) {
        return slave.forwarded<FileStatus>();
    }
    const Answer<struct stat> info = calls.fileStatus(slave.value()->get());
    if (!info.hasValue()) {
        return info.forwarded<FileStatus>();
    }
    return statusOf(*info.value(), O_PATH);
}

// Asked of a master, TIOCGSID tells the session of its other side, which is this process's
// own only where that side is its controlling terminal.
Answer<bool> LinuxKernel::controlsThisProcess(int master) const
{
    const Answer<pid_t> session = calls.peerSession(master);
    if (!session.hasValue()) {
        return noSessionOr(session.error());
    }
    return *session.value() == calls.ownSession();
}
