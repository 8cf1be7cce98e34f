#pragma once

#include "kernel.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// A kernel that tells what the test describes of descriptors, file systems, the devices beneath
// each block device and terminals, and has no entry for anything else, a master it was not told
// of controlling nothing; it opens nothing.
class DescribedKernel final : public Kernel {
public:
    // An open descriptor.
    void open(int descriptor, FileStatus status, bool writable);
    // The devices a file system lies on. Undescribed, one with a device number of its own lies
    // on that device alone, and one with an anonymous number on none, as on Linux but btrfs.
    void fileSystem(dev_t fileSystem, Answer<std::vector<dev_t>> lyingOn);
    // What lies beneath a device; with a descriptor, only when asked through that descriptor.
    void beneath(dev_t device, Answer<Beneath> answer);
    void beneathThrough(dev_t device, int descriptor, Answer<Beneath> answer);
    void terminalBehind(int descriptor, Answer<dev_t> terminal);
    void peerOf(int master, Answer<FileStatus> slave);
    void controlling(int master, Answer<bool> controls);

    // How many questions have been asked.
    [[nodiscard]] std::size_t questions() const { return asked; }

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

private:
    template <typename Map, typename Key>
    [[nodiscard]] auto lookUp(const Map& answers, const Key& key) const -> typename Map::mapped_type
    {
        ++asked;
        const auto found = answers.find(key);
        return found == answers.end() ? Map::mapped_type::none() : found->second;
    }

    std::map<int, Answer<FileStatus>> descriptors;
    std::map<dev_t, Answer<std::vector<dev_t>>> fileSystems;
    std::map<std::pair<dev_t, int>, Answer<Beneath>> devices;
    std::map<int, Answer<dev_t>> terminals;
    std::map<int, Answer<FileStatus>> peers;
    std::map<int, Answer<bool>> controllers;
    mutable std::size_t asked = 0;
};

// What fstat tells of a file of each type.
FileStatus regularFile(dev_t fileSystem, ino_t inode);
FileStatus fifo(dev_t fileSystem, ino_t inode);
FileStatus blockDevice(dev_t device);
FileStatus characterDevice(dev_t device, dev_t fileSystem = 0, ino_t inode = 0);

// What lies beneath a device of each kind. Sizes and offsets in bytes.
Beneath wholeDisk();
Beneath partitionOf(dev_t disk, std::uint64_t start, std::uint64_t size);
// A loop device over a file whose file system lies on its own device, if it has one.
Beneath loopOverFile(const FileStatus& file, std::uint64_t offset, std::uint64_t shown);
Beneath loopOverFileOn(const FileStatus& file, std::uint64_t offset, std::uint64_t shown,
                       Answer<std::vector<dev_t>> fileSystemDevices);
Beneath loopOverDevice(dev_t device, std::uint64_t offset, std::uint64_t shown);
Beneath mappedOnto(std::vector<dev_t> devices);
