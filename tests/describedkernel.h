#pragma once

#include "kernel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// A kernel that tells what the test describes of descriptors, paths, sysfs, loop devices and
// terminals, and has no entry for anything else; it opens nothing.
class DescribedKernel final : public Kernel {
public:
    // An open descriptor, and the file at a path.
    void open(int descriptor, FileStatus status, bool writable);
    void file(const std::string& path, Answer<FileStatus> status);
    // A sysfs attribute or directory of a block device, as "size" or "slaves".
    void attribute(dev_t device, const std::string& name, Answer<std::string> text);
    void directory(dev_t device, const std::string& name, Answer<std::vector<std::string>> names);
    void loopStatusOf(int descriptor, Answer<LoopStatus> status);
    void terminalBehind(int descriptor, Answer<dev_t> terminal);
    void peerOf(int master, Answer<FileStatus> slave);

    // A device as sysfs shows it, sizes in 512-byte sectors: a whole disk, which lists the
    // devices beneath it, none; a partition of one; a loop device showing sectors of backing
    // from byte offset; a device mapped onto others.
    void disk(dev_t device, std::uint64_t sectors);
    void partition(dev_t device, dev_t disk, std::uint64_t start, std::uint64_t sectors);
    void loopDevice(dev_t device, const std::string& backing, std::uint64_t offset, std::uint64_t sectors);
    void mapped(dev_t device, const std::vector<dev_t>& beneath);

    // How many questions have been asked.
    [[nodiscard]] std::size_t questions() const { return asked; }

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> describe(const std::string& path) const override;
    [[nodiscard]] Answer<std::string> attribute(dev_t device, std::string_view name) const override;
    [[nodiscard]] Answer<std::vector<std::string>> entries(dev_t device, std::string_view name) const override;
    [[nodiscard]] Answer<LoopStatus> loopStatus(int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;

private:
    using Key = std::pair<dev_t, std::string>;

    // What sysfs shows of every block device: its number and size.
    void sysfsEntry(dev_t device, std::uint64_t sectors);

    template <typename Map, typename Name>
    [[nodiscard]] auto lookUp(const Map& answers, const Name& name) const -> typename Map::mapped_type
    {
        ++asked;
        const auto found = answers.find(name);
        return found == answers.end() ? typename Map::mapped_type{} : found->second;
    }

    std::map<int, Answer<FileStatus>> descriptors;
    std::map<std::string, Answer<FileStatus>> paths;
    std::map<Key, Answer<std::string>> attributes;
    std::map<Key, Answer<std::vector<std::string>>> directories;
    std::map<int, Answer<LoopStatus>> loops;
    std::map<int, Answer<dev_t>> terminals;
    std::map<int, Answer<FileStatus>> peers;
    mutable std::size_t asked = 0;
};

// What fstat or stat tells of a file of each type.
FileStatus regularFile(dev_t fileSystem, ino_t inode);
FileStatus fifo(dev_t fileSystem, ino_t inode);
FileStatus blockDevice(dev_t device);
FileStatus characterDevice(dev_t device, dev_t fileSystem = 0, ino_t inode = 0);
