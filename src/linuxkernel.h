#pragma once

#include "descriptor.h"
#include "kernel.h"
#include "linuxreplies.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

/// The calls the Linux kernel's answers are made of, each one question of the kernel, its
/// reply as the kernel gives it: a value, or failed with the errno.
///
/// A path of sysfs or proc is relative to that tree's root and resolved by the kernel beneath
/// it, never across a mount; a file of it is read only where the tree's root is of the tree's
/// type and the file is a regular file, to its end, and a path that leads nowhere is no entry
/// (linuxreplies.h says what each such reply means). Every other call is the one system call it
/// names, or the few that open a file and ask it. The running system's are systemkernel.h's;
/// a test describes its own. Not copyable, and so not movable: it is an interface.
class LinuxCalls {
public:
    LinuxCalls() = default;
    LinuxCalls(const LinuxCalls&) = delete;
    LinuxCalls& operator=(const LinuxCalls&) = delete;
    virtual ~LinuxCalls() = default;

    /// The file at path in sysfs, read whole, without its final newline.
    [[nodiscard]] virtual Answer<std::string> sysfsFile(const std::string& path) const = 0;
    /// The names in the directory at path in sysfs, but "." and "..".
    [[nodiscard]] virtual Answer<std::vector<std::string>> sysfsListing(const std::string& path) const = 0;
    /// Whether there is an entry at path in sysfs, the link it may be not followed: true, or none.
    [[nodiscard]] virtual Answer<bool> sysfsEntry(const std::string& path) const = 0;
    /// This process's mount table, self/mountinfo in proc, read whole.
    [[nodiscard]] virtual Answer<std::string> mountTable() const = 0;

    /// fcntl(F_GETFL): the status flags descriptor is open with.
    [[nodiscard]] virtual Answer<int> statusFlags(int descriptor) const = 0;
    /// fstat: what the file open on descriptor is.
    [[nodiscard]] virtual Answer<struct stat> fileStatus(int descriptor) const = 0;
    /// fstatfs: the type of the file system of the file open on descriptor.
    [[nodiscard]] virtual Answer<FileSystemType> fileSystemType(int descriptor) const = 0;
    /// BTRFS_IOC_FS_INFO: what the btrfs of the file open on descriptor tells of itself.
    [[nodiscard]] virtual Answer<BtrfsInfo> btrfsInfo(int descriptor) const = 0;
    /// LOOP_GET_STATUS64: what the loop device open on descriptor lies over.
    [[nodiscard]] virtual Answer<LoopStatus> loopStatus(int descriptor) const = 0;

    /// The node of that name in the device directory, opened for asking only.
    [[nodiscard]] virtual Answer<Descriptor> openNode(const std::string& name) const = 0;
    /// The file at path, as sysfs names a loop device's, opened for asking only.
    [[nodiscard]] virtual Answer<Descriptor> openFile(const std::string& path) const = 0;
    /// stat: what the file at path is.
    [[nodiscard]] virtual Answer<struct stat> fileStatusAt(const std::string& path) const = 0;

    /// TIOCGDEV: the number of the terminal behind the console open on descriptor.
    [[nodiscard]] virtual Answer<dev_t> terminalNumber(int descriptor) const = 0;
    /// TIOCGPTN: the number of the pseudo-terminal master is the master of.
    [[nodiscard]] virtual Answer<unsigned int> terminalIndex(int master) const = 0;
    /// TIOCGPTPEER: the other side of master, opened by path only, which cannot hang it up.
    [[nodiscard]] virtual Answer<Descriptor> openPeer(int master) const = 0;
    /// TIOCGSID, asked of a master: the session of its other side.
    [[nodiscard]] virtual Answer<pid_t> peerSession(int master) const = 0;
    /// getsid(0): this process's session.
    [[nodiscard]] virtual pid_t ownSession() const = 0;
};

/// Linux's answers to the read-back rule's questions, made of calls: which call each answer
/// takes next, and what each reply means (linuxreplies.h), hold here, so that a test that
/// describes the calls holds any of them.
///
/// Block devices are read from sysfs's dev/block, and a device that it lists is shown in full
/// or cannot be told: a link that leads nowhere, an attribute every device of its kind has that
/// is missing, or numbers of another device are no answer. A loop device is asked itself,
/// through the descriptor the rule passes or else through its node, looked for in the device
/// directory by the name sysfs gives and taken only once its number shows it is that device;
/// only where neither can be asked does the name of its file in sysfs stand in. The file system
/// of a loop device's file, where its number is anonymous, is looked up in this process's
/// mount table, and only where the table does not tell it, or tells a btrfs, is the file opened
/// by the name sysfs gives and asked, taken only where it is that very file; a btrfs's devices
/// are read from sysfs's fs/btrfs. A failure of a question about a loop device's file names
/// that file. At most one descriptor of these calls is held at a time.
class LinuxKernel final : public Kernel {
public:
    /// Makes its answers of the calls asked, which must outlive this kernel.
    explicit LinuxKernel(const LinuxCalls& asked);

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

private:
    const LinuxCalls& calls;
};
