#pragma once

#include "linuxkernel.h"
#include "tempdir.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

// What a root row saw of a layout of devices it built, kept as text in tests/data/trees, as the
// block-device tools of Linux keep recorded sysfs trees for their tests, so that any user can
// replay it through a tree of their own: each question the kernel was asked, with the answer it
// gave as a failing test prints it; each call those answers took but those of sysfs and proc,
// with its reply; the directories, links and files of sysfs those calls read, as the kernel
// wrote them; and the lines of the mount table that tell of the files loop devices lie over.

// Calls that pass each call on to the calls given, and keep what each was asked and replied.
class RecordingCalls final : public LinuxCalls {
public:
    explicit RecordingCalls(const LinuxCalls& passedOn) : calls{passedOn} {}

    // The recording's calls, the tree read from sysfsRoot, which the calls read, and the lines
    // of the mount table that matter.
    [[nodiscard]] std::string recording(const std::string& sysfsRoot) const;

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
    // The token a descriptor is recorded by: given:N for one the rule passed, opened:N for the
    // Nth this opened.
    [[nodiscard]] std::string tokenOf(int descriptor) const;
    void keep(const std::string& call, const std::string& argument, const std::string& reply) const;
    Answer<Descriptor> keepOpening(const std::string& call, const std::string& argument,
                                   Answer<Descriptor> opened) const;

    const LinuxCalls& calls;
    mutable std::vector<std::string> lines;
    // The paths of sysfs read, with what each read gave: a file's text, or a listing.
    mutable std::map<std::string, std::string> files;
    mutable std::set<std::string> listings;
    mutable std::set<std::string> entries;
    mutable std::string table;
    // The file systems of the loop devices' files, whose lines of the mount table matter.
    mutable std::set<dev_t> loopFileSystems;
    mutable std::map<int, std::string> opened;
    mutable int openings = 0;
};

// A kernel that passes each question on to the kernel given, and keeps each with its answer.
class RecordingKernel final : public Kernel {
public:
    explicit RecordingKernel(const Kernel& passedOn) : kernel{passedOn} {}

    // The questions asked, a line each.
    [[nodiscard]] std::string recording() const;

    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override;
    [[nodiscard]] Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const override;
    [[nodiscard]] Answer<Beneath> beneath(dev_t device, int descriptor) const override;
    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override;
    [[nodiscard]] Answer<FileStatus> peer(int master) const override;
    [[nodiscard]] Answer<bool> controlsThisProcess(int master) const override;

private:
    const Kernel& kernel;
    mutable std::vector<std::string> lines;
};

// A question a recording holds, and the answer the kernel gave, as a failing test prints it.
struct RecordedQuestion {
    std::string asked;  // "describe", "fileSystemDevices" or "beneath"
    dev_t device = 0;   // the device or file system asked about
    int descriptor = -1;
    std::string answer;
};

// A recording replayed: sysfs and proc through a tree of the replay's own making, every other
// call by the reply recorded for it, a call that was never recorded failing the test.
class ReplayedCalls final : public LinuxCalls {
public:
    explicit ReplayedCalls(const std::string& recording);

    [[nodiscard]] const std::vector<RecordedQuestion>& questions() const { return asked; }
    // The descriptor a question asks through, in the replay, for the one the recording names.
    [[nodiscard]] static int replayed(int descriptor) { return descriptor < 0 ? descriptor : givenBase + descriptor; }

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
    static constexpr int givenBase = 1000;

    // The reply recorded for the call, or a failure of the test where there is none.
    [[nodiscard]] std::string reply(const std::string& call, const std::string& argument) const;
    [[nodiscard]] std::string tokenOf(int descriptor) const;
    Answer<Descriptor> opening(const std::string& call, const std::string& argument) const;

    TempDir dir;
    std::unique_ptr<LinuxCalls> tree;
    std::vector<RecordedQuestion> asked;
    std::map<std::string, std::string> replies;
    mutable std::map<int, std::string> opened;
};

// The recordings in the directory given, by their names.
std::vector<std::filesystem::path> recordingsIn(const std::filesystem::path& directory);

// Expects every question of the recording, asked again of the kernel that replays it, answered
// as the kernel answered the root row that recorded it.
void expectReplayedAsRecorded(const std::string& recording);
