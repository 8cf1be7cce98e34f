#pragma once

#include "kernel.h"
#include "linuxreplies.h"

#include <string>

/// A tree of files the kernel writes, at root, and the type of file system it must be of, as
/// statfs tells it: sysfs at /sys is of SYSFS_MAGIC, proc at /proc of PROC_SUPER_MAGIC. A test
/// gives a tree of its own making, and its type.
struct KernelTree {
    std::string root;
    FileSystemType type = 0;
};

/// The running Linux kernel, told of block devices by the sysfs it is given.
///
/// Block devices are read from SYSFS/dev/block and a btrfs's devices from SYSFS/fs/btrfs. A loop
/// device is asked itself, through the descriptor the rule passes or else through its node,
/// looked for in the device directory it is given by the name sysfs gives and taken only once
/// its number shows it is that device; only where neither can be asked does the name of its
/// file in sysfs stand in. The file system of a loop device's file, where its number is
/// anonymous, is looked up in this process's mount table, PROC/self/mountinfo, and only where
/// the table does not tell it, or tells a btrfs, is the file opened by that name and asked.
///
/// A file or listing of either tree is believed only where it lies on the tree's root's own
/// mount and that root is of the tree's type; elsewhere, as under a mount over a part of sysfs
/// or over the mount table, the question cannot be answered. Every attribute is read to its
/// end, and one longer than 64 KiB, or one that is not a file, is an error. What each reply
/// means is decided in linuxreplies.h; this holds the calls. The program's is systemKernel().
class SystemKernel final : public Kernel {
public:
    SystemKernel(KernelTree sysfs, std::string deviceDirectory, KernelTree proc);

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

private:
    KernelTree sysfs;
    std::string devices;
    KernelTree proc;
};

/// The running system's kernel, with sysfs at /sys, device nodes in /dev and proc at /proc.
[[nodiscard]] const Kernel& systemKernel();
