/*
 * Plays a kernel from maps that a test fills in before it runs the code that asks. The describing
 * methods store answers by path, name or descriptor number, and the overridden calls look them up,
 * first adding a line to a shared log. Opening by name hands out a real descriptor and remembers
 * which description it stands for, so later questions through that number find the same file. The
 * log and that memory change even in const methods, so the order of calls matters and an object
 * does not suit concurrent use.
 */
#include "describedcalls.h"

#include <algorithm>
#include <fcntl.h>
#include <utility>

void DescribedCalls::file(const std::string& path, Answer<std::string> text)
{
    // Describing a path again replaces the earlier answer, so a test can start from a common
    // description and change one part of it.
    files.insert_or_assign(path, std::move(text));
}

void DescribedCalls::listing(const std::string& path, Answer<std::vector<std::string>> listed)
{
    listings.insert_or_assign(path, std::move(listed));
}

void DescribedCalls::entry(const std::string& path, Answer<bool> there)
{
    entries.insert_or_assign(path, std::move(there));
}

void DescribedCalls::mountTable(Answer<std::string> described)
{
    table = std::move(described);
}

void DescribedCalls::descriptor(int number, DescribedFile file)
{
    given.insert_or_assign(number, std::move(file));
}

void DescribedCalls::node(const std::string& name, Answer<DescribedFile> file)
{
    nodes.insert_or_assign(name, std::move(file));
}

void DescribedCalls::named(const std::string& path, Answer<DescribedFile> file)
{
    names.insert_or_assign(path, std::move(file));
}

Answer<std::string> DescribedCalls::sysfsFile(const std::string& path) const
{
    calls.push_back("sysfsFile " + path);
    const auto found = files.find(path);
    return found != files.end() ? found->second : Answer<std::string>::none();
}

Answer<std::vector<std::string>> DescribedCalls::sysfsListing(const std::string& path) const
{
    calls.push_back("sysfsListing " + path);
    const auto found = listings.find(path);
    return found != listings.end() ? found->second : Answer<std::vector<std::string>>::none();
}

// An explicit answer wins, even a failure. Otherwise only the keys of files and listings are
// searched, so a file whose reading is described as failing still makes its path and the
// directories above it exist.
Answer<bool> DescribedCalls::sysfsEntry(const std::string& path) const
{
    calls.push_back("sysfsEntry " + path);
    if (const auto found = entries.find(path); found != entries.end()) {
        return found->second;
    }
    // The added slash keeps the match to whole path components: for /sys/a, the key /sys/a/b
    // counts but /sys/ab does not.
    const auto atOrBeneath = [&path](const auto& described) {
        return described.first == path || described.first.starts_with(path + "/");
    };
    const bool there = std::any_of(files.begin(), files.end(), atOrBeneath) ||
                       std::any_of(listings.begin(), listings.end(), atOrBeneath);
    return there ? Answer<bool>{true} : Answer<bool>::none();
}

Answer<std::string> DescribedCalls::mountTable() const
{
    calls.emplace_back("mountTable");
    return table;
}

// Descriptors opened here are looked up before those the test passed in, so the two ranges of
// numbers must not overlap. The result points into a map and is null for an unknown number, which
// callers turn into EBADF.
const DescribedFile* DescribedCalls::through(const std::string& call, int descriptor) const
{
    if (const auto found = opened.find(descriptor); found != opened.end()) {
        calls.push_back(call + " " + found->second.first);
        return &found->second.second;
    }
    calls.push_back(call + " " + std::to_string(descriptor));
    const auto found = given.find(descriptor);
    return found != given.end() ? &found->second : nullptr;
}

// Only whether the descriptor is known matters here: each known one reports read-only flags.
Answer<int> DescribedCalls::statusFlags(int descriptor) const
{
    return through("statusFlags", descriptor) != nullptr ? Answer<int>{O_RDONLY} : Answer<int>::failed(EBADF);
}

Answer<struct stat> DescribedCalls::fileStatus(int descriptor) const
{
    const DescribedFile* file = through("fileStatus", descriptor);
    return file != nullptr ? file->status : Answer<struct stat>::failed(EBADF);
}

Answer<FileSystemType> DescribedCalls::fileSystemType(int descriptor) const
{
    const DescribedFile* file = through("fileSystemType", descriptor);
    return file != nullptr ? file->fileSystemType : Answer<FileSystemType>::failed(EBADF);
}

// An unknown descriptor gives EBADF, while a known file with no btrfs described gives the ENOTTY
// its field starts with.
Answer<BtrfsInfo> DescribedCalls::btrfsInfo(int descriptor) const
{
    const DescribedFile* file = through("btrfsInfo", descriptor);
    return file != nullptr ? file->btrfs : Answer<BtrfsInfo>::failed(EBADF);
}

Answer<LoopStatus> DescribedCalls::loopStatus(int descriptor) const
{
    const DescribedFile* file = through("loopStatus", descriptor);
    return file != nullptr ? file->loop : Answer<LoopStatus>::failed(EBADF);
}

Answer<Descriptor> DescribedCalls::opening(const std::string& call,
                                           const std::map<std::string, Answer<DescribedFile>>& described,
                                           const std::string& name) const
{
    // Logged before the lookup, so that failed openings appear in the log too.
    calls.push_back(call + " " + name);
    const auto found = described.find(name);
    if (found == described.end()) {
        return Answer<Descriptor>::failed(ENOENT);
    }
    if (!found->second.hasValue()) {
        return found->second.forwarded<Descriptor>();
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic.
    Descriptor stand{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    // The kernel may reuse a number once its descriptor is closed, and nothing here removes old
    // entries, so a new opening must overwrite what the number stood for.
    opened.insert_or_assign(stand.get(), std::pair{name, *found->second.value()});
    return stand;
}

Answer<Descriptor> DescribedCalls::openNode(const std::string& name) const
{
    return opening("openNode", nodes, name);
}

Answer<Descriptor> DescribedCalls::openFile(const std::string& path) const
{
    return opening("openFile", names, path);
}

// Looks among the files described by name, not the nodes, and opens nothing. The status found may
// itself be a failure.
Answer<struct stat> DescribedCalls::fileStatusAt(const std::string& path) const
{
    calls.push_back("fileStatusAt " + path);
    const auto found = names.find(path);
    if (found == names.end()) {
        return Answer<struct stat>::failed(ENOENT);
    }
    return found->second.hasValue() ? found->second.value()->status : found->second.forwarded<struct stat>();
}

// No descriptor is a terminal here, so this and the other terminal questions fail with ENOTTY
// after logging the bare number.
Answer<dev_t> DescribedCalls::terminalNumber(int descriptor) const
{
    calls.push_back("terminalNumber " + std::to_string(descriptor));
    return Answer<dev_t>::failed(ENOTTY);
}

Answer<unsigned int> DescribedCalls::terminalIndex(int master) const
{
    calls.push_back("terminalIndex " + std::to_string(master));
    return Answer<unsigned int>::failed(ENOTTY);
}

Answer<Descriptor> DescribedCalls::openPeer(int master) const
{
    calls.push_back("openPeer " + std::to_string(master));
    return Answer<Descriptor>::failed(ENOTTY);
}

Answer<pid_t> DescribedCalls::peerSession(int master) const
{
    calls.push_back("peerSession " + std::to_string(master));
    return Answer<pid_t>::failed(ENOTTY);
}

pid_t DescribedCalls::ownSession() const
{
    calls.emplace_back("ownSession");
    return 0;
}

struct stat fileStat(dev_t fileSystem, ino_t inode)
{
    struct stat info {};
    info.st_mode = S_IFREG | 0600;
    info.st_dev = fileSystem;
    info.st_ino = inode;
    return info;
}

// The inode is derived from the device number so that different devices get different nodes on one
// file system: device 1792 gets inode 1892. The device itself goes in st_rdev, as st_dev tells
// where the node lies.
struct stat nodeStat(dev_t device)
{
    struct stat info {};
    info.st_mode = S_IFBLK | 0600;
    info.st_dev = 5;
    info.st_ino = static_cast<ino_t>(100 + device);
    info.st_rdev = device;
    return info;
}
