#include "readback.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <linux/loop.h>
#include <linux/major.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t left, std::uint64_t right)
{
    return right > unbounded - left ? unbounded : left + right;
}

// The bytes [begin, end) of something that holds bytes.
struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = unbounded;

    // These bytes of a window length bytes long from offset in what holds it, in its terms.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the order is that of losetup's options.
    [[nodiscard]] Range placed(std::uint64_t offset, std::uint64_t length) const
    {
        const std::uint64_t last = std::min(end, length);
        return {saturatingAdd(offset, std::min(begin, last)), saturatingAdd(offset, last)};
    }
};

// A range of one file, named by its file system and inode, or of one block device, named by
// its number.
struct Extent {
    bool isDevice;
    std::uint64_t first;
    std::uint64_t second;
    Range bytes;

    [[nodiscard]] bool overlaps(const Extent& other) const
    {
        return isDevice == other.isDevice && first == other.first && second == other.second &&
               bytes.begin < other.bytes.end && other.bytes.begin < bytes.end;
    }
};

Extent inFile(std::uint64_t fileSystem, std::uint64_t inode, Range bytes)
{
    return {false, fileSystem, inode, bytes};
}

Extent inDevice(dev_t number, Range bytes)
{
    return {true, major(number), minor(number), bytes};
}

// Reads a small sysfs attribute whole, without its final newline; nothing if it cannot.
std::optional<std::string> readAttribute(const std::string& path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic for its mode argument.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    // Room for a path, the longest attribute asked for, on the heap, so that a small stack will do.
    std::string text(PATH_MAX + 1, '\0');
    ssize_t got = 0;
    do {
        got = ::read(descriptor, text.data(), text.size());
    } while (got < 0 && errno == EINTR);
    ::close(descriptor);
    if (got <= 0 || static_cast<std::size_t>(got) == text.size()) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    if (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// The whole of text as a decimal number, or nothing.
template <typename Number>
std::optional<Number> decimal(std::string_view text)
{
    Number value{};
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> readNumber(const std::string& path)
{
    const std::optional<std::string> text = readAttribute(path);
    return text ? decimal<std::uint64_t>(*text) : std::nullopt;
}

// A device number as sysfs writes it, "major:minor".
std::optional<dev_t> readDeviceNumber(const std::string& path)
{
    const std::optional<std::string> text = readAttribute(path);
    const std::size_t colon = text ? text->find(':') : std::string::npos;
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    const std::string_view whole{*text};
    const std::optional<unsigned int> high = decimal<unsigned int>(whole.substr(0, colon));
    const std::optional<unsigned int> low = decimal<unsigned int>(whole.substr(colon + 1));
    if (!high || !low) {
        return std::nullopt;
    }
    return makedev(*high, *low);
}

std::vector<std::string> entries(const std::string& directory)
{
    std::vector<std::string> names;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name{static_cast<const char*>(entry->d_name)};
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

// A chain of layers deeper than this is taken to loop, and what was found so far decides.
constexpr int deepestLayer = 16;

// Adds these bytes of the block device number, and every range beneath them that holds the
// same bytes, as sysfs tells of them: a partition lies in its whole disk, a loop device in the
// file or device behind it, a mapped device in each device it lists.
// NOLINTNEXTLINE(misc-no-recursion): the depth is bounded by deepestLayer.
void addLayers(dev_t number, Range bytes, int depth, std::vector<Extent>& reached)
{
    reached.push_back(inDevice(number, bytes));
    if (depth == deepestLayer) {
        return;
    }
    const std::string node =
        "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number)) + "/";
    constexpr std::uint64_t sector = 512;

    if (readAttribute(node + "partition")) {
        const std::optional<std::uint64_t> start = readNumber(node + "start");
        const std::optional<std::uint64_t> size = readNumber(node + "size");
        const std::optional<dev_t> disk = readDeviceNumber(node + "../dev");
        if (start && size && disk && *start <= unbounded / sector && *size <= unbounded / sector) {
            addLayers(*disk, bytes.placed(*start * sector, *size * sector), depth + 1, reached);
        }
        return;
    }
    if (const std::optional<std::string> backing = readAttribute(node + "loop/backing_file")) {
        const std::optional<std::uint64_t> offset = readNumber(node + "loop/offset");
        const std::optional<std::uint64_t> limit = readNumber(node + "loop/sizelimit");
        struct stat behind {};
        if (!offset || !limit || ::stat(backing->c_str(), &behind) != 0) {
            return;
        }
        const Range window = bytes.placed(*offset, *limit == 0 ? unbounded : *limit);
        if (S_ISREG(behind.st_mode)) {
            reached.push_back(inFile(behind.st_dev, behind.st_ino, window));
        } else if (S_ISBLK(behind.st_mode)) {
            addLayers(behind.st_rdev, window, depth + 1, reached);
        }
        return;
    }
    const std::string slaves = node + "slaves/";
    for (const std::string& name : entries(slaves)) {
        if (const std::optional<dev_t> beneath = readDeviceNumber(std::string{slaves}.append(name).append("/dev"))) {
            addLayers(*beneath, Range{}, depth + 1, reached);
        }
    }
}

// Every range of bytes that what is open on descriptor reaches, down to the files and devices
// at the bottom.
std::vector<Extent> reachedBytes(int descriptor, const struct stat& info)
{
    std::vector<Extent> reached;
    if (!S_ISBLK(info.st_mode)) {
        reached.push_back(inFile(info.st_dev, info.st_ino, Range{}));
        return reached;
    }
    addLayers(info.st_rdev, Range{}, 0, reached);
    // The loop device's own answer names its file exactly, even where sysfs is missing or the
    // file's path no longer leads to it. Only a loop device is asked, since another driver may
    // give the request a meaning of its own.
    loop_info64 loop{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (major(info.st_rdev) == LOOP_MAJOR && ::ioctl(descriptor, LOOP_GET_STATUS64, &loop) == 0) {
        const std::uint64_t length = loop.lo_sizelimit == 0 ? unbounded : loop.lo_sizelimit;
        reached.push_back(inFile(loop.lo_device, loop.lo_inode, Range{}.placed(loop.lo_offset, length)));
    }
    return reached;
}

bool isTerminalSlave(const struct stat& info)
{
    const unsigned int number = major(info.st_rdev);
    return S_ISCHR(info.st_mode) && number >= UNIX98_PTY_SLAVE_MAJOR &&
           number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

// True if output is the master side of the pseudo-terminal results is open on: what the master
// is given arrives as the slave's input. The master opens its peer by path only, which starts
// nothing on the terminal, so that the two can be compared as files of their own devpts.
bool isMasterOf(int output, const struct stat& results, const struct stat& master)
{
    // Every master, from /dev/ptmx or from a devpts of its own, carries the numbers of /dev/ptmx.
    constexpr unsigned int ptmxMinor = 2;
    if (!isTerminalSlave(results) || !S_ISCHR(master.st_mode) || major(master.st_rdev) != TTYAUX_MAJOR ||
        minor(master.st_rdev) != ptmxMinor) {
        return false;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): ioctl(2) is variadic.
    const int peer = ::ioctl(output, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC);
    if (peer < 0) {
        return false;
    }
    struct stat slave {};
    const bool same = ::fstat(peer, &slave) == 0 && slave.st_dev == results.st_dev && slave.st_ino == results.st_ino;
    ::close(peer);
    return same;
}

}  // namespace

bool wouldReadBack(int results, int output)
{
    // Nothing written lands through a descriptor open for reading only, such as the results
    // file's own when it took the place of a closed standard output.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    const int flags = ::fcntl(output, F_GETFL);
    struct stat readFrom {};
    struct stat writtenTo {};
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(results, &readFrom) != 0 ||
        ::fstat(output, &writtenTo) != 0) {
        return false;
    }
    if (S_ISCHR(readFrom.st_mode)) {
        return isMasterOf(output, readFrom, writtenTo);
    }
    // What goes into a pipe comes out of it, and a terminal shows what it is given instead. The
    // size a file reports is not asked: some file systems report 0 for a file that holds data.
    if (!S_ISFIFO(readFrom.st_mode) && !S_ISREG(readFrom.st_mode) && !S_ISBLK(readFrom.st_mode)) {
        return false;
    }
    // Only a block device has layers beneath it, and only then are they asked about.
    if (!S_ISBLK(readFrom.st_mode) && !S_ISBLK(writtenTo.st_mode)) {
        return readFrom.st_dev == writtenTo.st_dev && readFrom.st_ino == writtenTo.st_ino;
    }
    const std::vector<Extent> read = reachedBytes(results, readFrom);
    const std::vector<Extent> written = reachedBytes(output, writtenTo);
    return std::any_of(read.begin(), read.end(), [&written](const Extent& bytes) {
        return std::any_of(written.begin(), written.end(),
                           [&bytes](const Extent& other) { return bytes.overlaps(other); });
    });
}
