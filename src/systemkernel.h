#pragma once

#include "descriptor.h"
#include "kernel.h"

#include <optional>
#include <string>

/// The running Linux kernel, told of block devices by the sysfs at a root it is given.
///
/// Block devices are read from ROOT/dev/block and a btrfs's devices from ROOT/fs/btrfs; a loop
/// device's node is looked for in the device directory it is given, by the name sysfs gives
/// it, and asked only once its number shows it is that device; the file system of a loop
/// device's file is looked up by its number in the mount table it is given. Every attribute is
/// read to its end, and one longer than 64 KiB, or one that is not a file, is an error. The
/// program's is systemKernel(); a test may give its own.
class SystemKernel final : public Kernel {
public:
    SystemKernel(std::string sysfsRoot, std::string deviceDirectory, std::string mountTable);

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

private:
    [[nodiscard]] std::string blockDirectory(dev_t device) const;
    [[nodiscard]] Answer<Beneath> unlisted() const;
    [[nodiscard]] Answer<Beneath> loopBeneath(dev_t device, int descriptor, const std::string& directory) const;
    [[nodiscard]] Answer<Beneath> backingFileBeneath(const std::string& directory) const;
    [[nodiscard]] Descriptor openLoopNode(dev_t device, const std::string& directory) const;
    [[nodiscard]] Answer<std::vector<dev_t>> loopFileSystemDevices(const std::string& directory, dev_t fileSystem,
                                                                   ino_t inode, std::optional<std::string> name) const;
    [[nodiscard]] Answer<std::vector<dev_t>> btrfsDevices(const std::string& btrfsId) const;
    [[nodiscard]] Answer<std::string> mountedType(dev_t fileSystem) const;

    std::string sysfs;
    std::string devices;
    std::string mounts;
};

/// The running system's kernel, with sysfs at /sys, device nodes in /dev and this process's
/// mount table.
[[nodiscard]] const Kernel& systemKernel();
