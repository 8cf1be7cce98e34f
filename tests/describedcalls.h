#pragma once

#include "linuxkernel.h"

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A file the described calls may be asked about, through a descriptor, a node or a name: what
// fstat tells of it, the type of its file system, what its btrfs and, for a loop device, what it
// tells of itself.
struct DescribedFile {
    Answer<struct stat> status = Answer<struct stat>::failed(EBADF);
    Answer<FileSystemType> fileSystemType = Answer<FileSystemType>::failed(EBADF);
    Answer<BtrfsInfo> btrfs = Answer<BtrfsInfo>::failed(ENOTTY);
    Answer<LoopStatus> loop = Answer<LoopStatus>::failed(ENOTTY);
};

// The calls of a Linux kernel a test describes: the files and listings of its sysfs by path, its
// mount table, the descriptors the rule passes, and the nodes and files that can be opened by
// name. A path of sysfs that is not described has no entry; an entry is there where a file or
// listing is described at it or beneath it, unless it is described otherwise; a node or file
// that is not described cannot be opened (ENOENT). Each call is kept, as "CALL ARGUMENT", a
// descriptor opened here shown by the name it was opened by, so that a row can hold which were
// made, and in what order.
class DescribedCalls final : public LinuxCalls {
public:
    void file(const std::string& path, Answer<std::string> text);
    void listing(const std::string& path, Answer<std::vector<std::string>> listed);
    void entry(const std::string& path, Answer<bool> there);
    void mountTable(Answer<std::string> table);
    // A descriptor the rule passes, numbered 1000 or above, apart from those opened here.
    void descriptor(int given, DescribedFile file);
    void node(const std::string& name, Answer<DescribedFile> opened);
    void named(const std::string& path, Answer<DescribedFile> opened);

    [[nodiscard]] const std::vector<std::string>& made() const { return calls; }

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
    // Notes the call, and what the descriptor it is asked through stands for.
    const DescribedFile* through(const std::string& call, int descriptor) const;
    // A descriptor of /dev/null standing for the file opened, or the failure of its opening.
    Answer<Descriptor> opening(const std::string& call, const std::map<std::string, Answer<DescribedFile>>& files,
                               const std::string& name) const;

    std::map<std::string, Answer<std::string>> files;
    std::map<std::string, Answer<std::vector<std::string>>> listings;
    std::map<std::string, Answer<bool>> entries;
    Answer<std::string> table = std::string{};
    std::map<int, DescribedFile> given;
    std::map<std::string, Answer<DescribedFile>> nodes;
    std::map<std::string, Answer<DescribedFile>> names;
    // Each descriptor opened here, by the name it was opened by.
    mutable std::map<int, std::pair<std::string, DescribedFile>> opened;
    mutable std::vector<std::string> calls;
};

// What fstat tells of a regular file, and of a block device node.
struct stat fileStat(dev_t fileSystem, ino_t inode);
struct stat nodeStat(dev_t device);
