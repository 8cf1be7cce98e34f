#pragma once

#include "descriptor.h"
#include "kernel.h"
#include "linuxreplies.h"

#include <optional>
#include <string>

/// The running Linux kernel, told of block devices by the sysfs at a root it is given.
///
/// Block devices are read from ROOT/dev/block and a btrfs's devices from ROOT/fs/btrfs. A loop
/// device is asked itself, through the descriptor the rule passes or else through its node,
/// looked for in the device directory it is given by the name sysfs gives and taken only once
/// its number shows it is that device; only where neither can be asked does the name of its
/// file in sysfs stand in. The file system of a loop device's file, where its number is
/// anonymous, is looked up in the mount table it is given, and only where the table does not
/// tell it, or tells a btrfs, is the file opened by that name and asked. Every attribute is read
/// to its end, and one longer than 64 KiB, or one that is not a file, is an error. The program's
/// is systemKernel(); a test may give its own roots, and may ask what the answer of a loop
/// device or a btrfs means without either.
class SystemKernel final : public Kernel {
public:
    SystemKernel(std::string sysfsRoot, std::string deviceDirectory, std::string mountTable);

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

    /// What lies beneath the loop device numbered device, which told status of itself: what
    /// beneath() answers once the loop device, or sysfs, has told. name is the path sysfs gives
    /// its file, where that was read already.
    [[nodiscard]] Answer<Beneath> loopBeneath(dev_t device, const LoopStatus& status,
                                              std::optional<std::string> name) const;

    /// The devices of the btrfs that told info of itself, as sysfs lists them.
    [[nodiscard]] Answer<std::vector<dev_t>> btrfsDevices(const BtrfsInfo& info) const;

private:
    [[nodiscard]] std::string blockDirectory(dev_t device) const;
    [[nodiscard]] Answer<Beneath> unlisted() const;
    [[nodiscard]] Answer<Beneath> askLoop(dev_t device, int descriptor, const std::string& directory) const;
    [[nodiscard]] Answer<Beneath> namedLoopBeneath(dev_t device, const std::string& directory) const;
    [[nodiscard]] Descriptor openLoopNode(dev_t device, const std::string& directory) const;
    [[nodiscard]] Answer<std::vector<dev_t>> loopFileSystemDevices(const std::string& directory,
                                                                   const FileIdentity& file,
                                                                   std::optional<std::string> name) const;
    [[nodiscard]] Answer<std::vector<dev_t>> lyingOn(dev_t fileSystem, const Answer<BtrfsInfo>& btrfs) const;
    [[nodiscard]] Answer<std::string> mountedTypeOf(dev_t fileSystem) const;

    std::string sysfs;
    std::string devices;
    std::string mounts;
};

/// The running system's kernel, with sysfs at /sys, device nodes in /dev and this process's
/// mount table.
[[nodiscard]] const Kernel& systemKernel();
