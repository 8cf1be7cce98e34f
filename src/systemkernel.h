#pragma once

#include "kernel.h"
#include "linuxkernel.h"

#include <string>

/// A tree of files the kernel writes, at root, and the type of file system it must be of, as
/// statfs tells it: sysfs at /sys is of SYSFS_MAGIC, proc at /proc of PROC_SUPER_MAGIC. A test
/// gives a tree of its own making, and its type.
struct KernelTree {
    std::string root;
    FileSystemType type = 0;
};

/// The running Linux kernel's calls, with sysfs, proc and the device directory it is given.
///
/// This holds the calls, and linuxkernel.h which of them an answer makes and linuxreplies.h
/// what their replies mean, so that everything but the calls is held by tests any user runs.
/// Every path of a tree is resolved by the kernel itself from a descriptor of the tree's root,
/// opened anew for each path and asked its type: beneath the root, never across a mount and
/// through no link of proc's to a file of elsewhere (openat2 with RESOLVE_BENEATH,
/// RESOLVE_NO_XDEV and RESOLVE_NO_MAGICLINKS), so that what covers a part of the tree, or a link
/// on such a cover, is never believed. Every attribute is read to its end, and one longer than
/// 64 KiB, or one that is not a file, is an error; the mount table may run to 16 MiB. Every file
/// is opened for reading only, without blocking on a FIFO and never to become the controlling
/// terminal; two descriptors at most are held at a time, the tree's root and its file.
class SystemCalls final : public LinuxCalls {
public:
    SystemCalls(KernelTree sysfs, std::string deviceDirectory, KernelTree proc);

    [[nodiscard]] Answer<std::string> sysfsFile(const std::string& path) const override;
    [[nodiscard]] Answer<std::vector<std::string>> sysfsListing(const std::string& path) const override;
    [[nodiscard]] Answer<bool> sysfsEntry(const std::string& path) const override;
    [[nodiscard]] Answer<std::string> mountTable() const override;
    [[nodiscard]] Answer<int> statusFlags(int descriptor) const override;
    [[nodiscard]] Answer<struct stat> fileStatus(int descriptor) const override;
    [[nodiscard]] Answer<FileSystemType> fileSystemType(int descriptor) const override;
    [[nodiscard]] Answer<BtrfsInfo> btrfsInfo(int descriptor) const override;
    [[nodiscard]] Answer<LoopStatus> loopStatus(int descriptor) const override;
    [[nodiscard]] Answer<Descriptor> openNode(const std::string& name) const override;
    [[nodiscard]] Answer<Descriptor> openFile(const std::string& path) const override;
    [[nodiscard]] Answer<struct stat> fileStatusAt(const std::string& path) const override;
    [[nodiscard]] Answer<dev_t> terminalNumber(int descriptor) const override;
    [[nodiscard]] Answer<unsigned int> terminalIndex(int master) const override;
    [[nodiscard]] Answer<Descriptor> openPeer(int master) const override;
    [[nodiscard]] Answer<pid_t> peerSession(int master) const override;
    [[nodiscard]] pid_t ownSession() const override;

private:
    KernelTree sysfs;
    std::string devices;
    KernelTree proc;
};

/// The running system's kernel, with sysfs at /sys, device nodes in /dev and proc at /proc.
[[nodiscard]] const Kernel& systemKernel();
