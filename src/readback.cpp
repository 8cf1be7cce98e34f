#include "readback.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <linux/major.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace {

class ReadBackCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "readback"; }

    [[nodiscard]] std::string message(int condition) const override
    {
        switch (static_cast<ReadBackError>(condition)) {
        case ReadBackError::tooManyLayers:
            return "Too many layers of devices";
        case ReadBackError::untold:
            return "A device beneath is not named";
        }
        return "Unknown read-back error";
    }
};

std::error_code systemError(int errorNumber)
{
    return {errorNumber, std::generic_category()};
}

ReadBack readsBack(bool same)
{
    ReadBack answer;
    answer.readsBack = same;
    return answer;
}

ReadBack unknownBecause(std::error_code why)
{
    ReadBack answer;
    answer.unknown = why;
    return answer;
}

constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t left, std::uint64_t right)
{
    return right > unbounded - left ? unbounded : left + right;
}

// The bytes [begin, end) of something that holds bytes; empty where begin is not below end.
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

    [[nodiscard]] bool operator==(const Range&) const = default;
};

// A range of one file, named by its file system and inode, or of one block device, named by
// its number.
struct Extent {
    bool isDevice = false;
    dev_t first = 0;
    std::uint64_t second = 0;
    Range bytes;
    // Reached only through the device a file system is on: any two files of one disk reach that,
    // so it counts against the other side's own bytes alone.
    bool beneathFileSystem = false;

    [[nodiscard]] bool operator==(const Extent&) const = default;

    [[nodiscard]] bool meets(const Extent& other) const
    {
        return !(beneathFileSystem && other.beneathFileSystem) && isDevice == other.isDevice && first == other.first &&
               second == other.second && bytes.begin < other.bytes.end && other.bytes.begin < bytes.end;
    }
};

// A block device still to be asked about: these bytes of it are reached.
struct Layer {
    dev_t device = 0;
    Range bytes;
    int depth = 0;
    bool beneathFileSystem = false;
    // Open on this device, or on a partition of it, which its loop driver answers for; or -1.
    int descriptor = -1;
};

// Deeper than any real stack of devices, file systems and files: a chain that goes on is taken
// for a loop or a fault, not walked to its end.
constexpr int deepestLayer = 16;
constexpr std::size_t mostExtents = 1024;
constexpr std::uint64_t sector = 512;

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

// Every range of bytes that what is open on one descriptor reaches, down to the files and
// devices at the bottom, in one walk over a list of layers still to be asked about.
class Walk {
public:
    explicit Walk(const Kernel& asked) : kernel{asked} {}

    // Walks from what descriptor is open on; why it could not be told, if it could not.
    std::error_code reach(int descriptor, const FileStatus& status)
    {
        if (S_ISBLK(status.type)) {
            pending.push_back({status.device, Range{}, 0, false, descriptor});
        } else {
            addFile(status.fileSystem, status.inode, S_ISREG(status.type), Range{}, 0, false);
        }
        while (!pending.empty()) {
            const Layer layer = pending.back();
            pending.pop_back();
            if (const std::error_code unknown = visit(layer)) {
                return unknown;
            }
        }
        return {};
    }

    [[nodiscard]] const std::vector<Extent>& reached() const { return extents; }

    // What another regular file of the same file system reaches, once this walk has started
    // from a regular file: its own bytes, and the same layers beneath the file system.
    [[nodiscard]] std::vector<Extent> reachedBy(const FileStatus& besideIt) const
    {
        std::vector<Extent> beside = extents;
        beside.front() = {false, besideIt.fileSystem, besideIt.inode, Range{}, false};
        return beside;
    }

private:
    // False if the extent was reached before, and need not be walked again.
    bool add(const Extent& extent)
    {
        if (std::find(extents.begin(), extents.end(), extent) != extents.end()) {
            return false;
        }
        extents.push_back(extent);
        return true;
    }

    // A regular file's bytes lie somewhere in the device its file system is on, if it has one.
    void addFile(dev_t fileSystem, ino_t inode, bool regular, Range bytes, int depth, bool beneathFileSystem)
    {
        if (add({false, fileSystem, inode, bytes, beneathFileSystem}) && regular && major(fileSystem) != 0) {
            pending.push_back({fileSystem, Range{}, depth + 1, true, -1});
        }
    }

    void addBeneath(const Layer& above, dev_t device, Range bytes, int descriptor = -1)
    {
        pending.push_back({device, bytes, above.depth + 1, above.beneathFileSystem, descriptor});
    }

    // The attribute as a decimal number; nothing where it is missing or is no such number.
    [[nodiscard]] Answer<std::uint64_t> number(dev_t device, std::string_view name) const
    {
        const Answer<std::string> text = kernel.attribute(device, name);
        if (!text.value) {
            return {std::nullopt, text.error};
        }
        return {decimal<std::uint64_t>(*text.value)};
    }

    // The attribute as a count of 512-byte sectors, in bytes.
    [[nodiscard]] Answer<std::uint64_t> sectors(dev_t device, std::string_view name) const
    {
        Answer<std::uint64_t> count = number(device, name);
        if (count.value && *count.value > unbounded / sector) {
            count.value.reset();
        }
        if (count.value) {
            *count.value *= sector;
        }
        return count;
    }

    // A device number as sysfs writes it, "major:minor"; nothing where it is missing or is not one.
    [[nodiscard]] Answer<dev_t> deviceNumber(dev_t device, const std::string& name) const
    {
        const Answer<std::string> text = kernel.attribute(device, name);
        const std::size_t colon = text.value ? text.value->find(':') : std::string::npos;
        if (colon == std::string::npos) {
            return {std::nullopt, text.error};
        }
        const std::string_view whole{*text.value};
        const std::optional<unsigned int> high = decimal<unsigned int>(whole.substr(0, colon));
        const std::optional<unsigned int> low = decimal<unsigned int>(whole.substr(colon + 1));
        if (!high || !low) {
            return Answer<dev_t>::none();
        }
        return {makedev(*high, *low)};
    }

    std::error_code visit(const Layer& layer)
    {
        if (layer.depth > deepestLayer) {
            return readBackError(ReadBackError::tooManyLayers);
        }
        if (!add({true, layer.device, 0, layer.bytes, layer.beneathFileSystem})) {
            return {};
        }
        if (extents.size() > mostExtents) {
            return readBackError(ReadBackError::tooManyLayers);
        }
        // Every whole disk lists the devices beneath it, if only none; a partition lists none.
        const Answer<std::vector<std::string>> beneath = kernel.entries(layer.device, "slaves");
        if (beneath.error != 0) {
            return systemError(beneath.error);
        }
        if (!beneath.value) {
            const Answer<std::string> partition = kernel.attribute(layer.device, "partition");
            if (partition.error != 0) {
                return systemError(partition.error);
            }
            if (partition.value) {
                return enterDisk(layer);
            }
        }
        // Only the loop driver's disks, all of this major, have a file or device behind them.
        if (major(layer.device) == LOOP_MAJOR) {
            if (layer.descriptor >= 0) {
                const Answer<LoopStatus> loop = kernel.loopStatus(layer.descriptor);
                if (loop.error != 0) {
                    return systemError(loop.error);
                }
                if (loop.value) {
                    return enterLoopAnswer(layer, *loop.value);
                }
            }
            const Answer<std::string> backing = kernel.attribute(layer.device, "loop/backing_file");
            if (backing.error != 0) {
                return systemError(backing.error);
            }
            if (backing.value) {
                return enterBackingFile(layer, *backing.value);
            }
        }
        return beneath.value ? enterDevicesBeneath(layer, *beneath.value) : std::error_code{};
    }

    // A partition lies within its whole disk, which answers for it as a loop device.
    std::error_code enterDisk(const Layer& layer)
    {
        const Answer<dev_t> disk = deviceNumber(layer.device, "../dev");
        const Answer<std::uint64_t> start = sectors(layer.device, "start");
        const Answer<std::uint64_t> size = sectors(layer.device, "size");
        for (const int error : {disk.error, start.error, size.error}) {
            if (error != 0) {
                return systemError(error);
            }
        }
        if (!disk.value) {
            return readBackError(ReadBackError::untold);
        }
        const Range within = start.value && size.value ? layer.bytes.placed(*start.value, *size.value) : Range{};
        addBeneath(layer, *disk.value, within, layer.descriptor);
        return {};
    }

    // The bytes a loop device shows are its size, which a size limit that is not a whole number
    // of its blocks overstates; the limit counts only where the size cannot be had.
    [[nodiscard]] Answer<std::uint64_t> shownLength(dev_t device, std::optional<std::uint64_t> sizeLimit) const
    {
        Answer<std::uint64_t> size = sectors(device, "size");
        if (!size.value && size.error == 0 && sizeLimit) {
            size.value = *sizeLimit == 0 ? unbounded : *sizeLimit;
        }
        return size;
    }

    // The loop device's own answer names the file behind it exactly, even where its path no
    // longer leads to it.
    std::error_code enterLoopAnswer(const Layer& layer, const LoopStatus& loop)
    {
        const Answer<std::uint64_t> length = shownLength(layer.device, loop.sizeLimit);
        if (length.error != 0) {
            return systemError(length.error);
        }
        const Range window = layer.bytes.placed(loop.offset, *length.value);
        if (loop.device != 0) {
            addBeneath(layer, loop.device, window);
        } else {
            addFile(loop.fileSystem, loop.inode, true, window, layer.depth + 1, layer.beneathFileSystem);
        }
        return {};
    }

    std::error_code enterBackingFile(const Layer& layer, const std::string& path)
    {
        const Answer<std::uint64_t> offset = number(layer.device, "loop/offset");
        const Answer<std::uint64_t> limit = number(layer.device, "loop/sizelimit");
        for (const int error : {offset.error, limit.error}) {
            if (error != 0) {
                return systemError(error);
            }
        }
        const Answer<std::uint64_t> length = shownLength(layer.device, limit.value.value_or(0));
        if (length.error != 0) {
            return systemError(length.error);
        }
        const Range window = offset.value ? layer.bytes.placed(*offset.value, *length.value) : Range{};
        // A file that was deleted is shown by its last path and this mark: the path leads elsewhere
        // or nowhere, and only the loop device's own answer could name the file.
        if (path.ends_with(" (deleted)")) {
            return systemError(ENOENT);
        }
        const Answer<FileStatus> behind = kernel.describe(path);
        if (behind.error != 0) {
            return systemError(behind.error);
        }
        if (!behind.value) {
            return systemError(ENOENT);
        }
        if (S_ISBLK(behind.value->type)) {
            addBeneath(layer, behind.value->device, window);
        } else {
            addFile(behind.value->fileSystem, behind.value->inode, S_ISREG(behind.value->type), window, layer.depth + 1,
                    layer.beneathFileSystem);
        }
        return {};
    }

    // A mapped device, whose ranges sysfs does not give, lies within the whole of each device
    // it lists beneath it.
    std::error_code enterDevicesBeneath(const Layer& layer, const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            if (name == "." || name == "..") {
                continue;
            }
            const Answer<dev_t> beneath = deviceNumber(layer.device, "slaves/" + name + "/dev");
            if (beneath.error != 0) {
                return systemError(beneath.error);
            }
            if (!beneath.value) {
                return readBackError(ReadBackError::untold);
            }
            addBeneath(layer, *beneath.value, Range{});
        }
        return {};
    }

    const Kernel& kernel;
    std::vector<Layer> pending;
    std::vector<Extent> extents;
};

bool isTerminalSlave(const FileStatus& status)
{
    const unsigned int number = major(status.device);
    return S_ISCHR(status.type) && number >= UNIX98_PTY_SLAVE_MAJOR &&
           number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
}

bool isCharacterDevice(const FileStatus& status, unsigned int high, unsigned int low)
{
    return S_ISCHR(status.type) && status.device == makedev(high, low);
}

// True if output is the master of the pseudo-terminal that results is, or that the /dev/tty
// or /dev/console results is open on: what the master is given is that terminal's input.
ReadBack masterOfTheTerminal(const Kernel& kernel, int results, const FileStatus& read, int output,
                             const FileStatus& written)
{
    // Every master, from /dev/ptmx or from a devpts of its own, carries the numbers of /dev/ptmx.
    constexpr unsigned int ttyMinor = 0;
    constexpr unsigned int consoleMinor = 1;
    constexpr unsigned int ptmxMinor = 2;
    if (!isCharacterDevice(written, TTYAUX_MAJOR, ptmxMinor)) {
        return {};
    }
    std::optional<dev_t> behind;
    if (isCharacterDevice(read, TTYAUX_MAJOR, ttyMinor) || isCharacterDevice(read, TTYAUX_MAJOR, consoleMinor)) {
        const Answer<dev_t> terminal = kernel.terminalDevice(results);
        if (terminal.error != 0) {
            return unknownBecause(systemError(terminal.error));
        }
        if (!terminal.value || !isTerminalSlave({S_IFCHR, 0, 0, *terminal.value, false})) {
            return {};
        }
        behind = terminal.value;
    } else if (!isTerminalSlave(read)) {
        return {};
    }
    const Answer<FileStatus> slave = kernel.peer(output);
    if (slave.error != 0) {
        return unknownBecause(systemError(slave.error));
    }
    if (!slave.value) {
        return {};
    }
    // A terminal's number is unique only within its devpts; the slave's own file is exact.
    const bool same = behind ? slave.value->device == *behind
                             : slave.value->fileSystem == read.fileSystem && slave.value->inode == read.inode;
    return readsBack(same);
}

// What goes into a pipe comes out of it, and what is written to a file or block device can be
// read from it; a terminal shows what it is given instead, and other devices drop or send it.
bool holdsBytes(const FileStatus& status)
{
    return S_ISFIFO(status.type) || S_ISREG(status.type) || S_ISBLK(status.type);
}

// Only a block device, and a regular file on a file system with a device of its own, have
// layers beneath them to ask about.
bool hasLayers(const FileStatus& status)
{
    return S_ISBLK(status.type) || (S_ISREG(status.type) && major(status.fileSystem) != 0);
}

bool anyMeet(const std::vector<Extent>& read, const std::vector<Extent>& written)
{
    return std::any_of(read.begin(), read.end(), [&written](const Extent& bytes) {
        return std::any_of(written.begin(), written.end(),
                           [&bytes](const Extent& other) { return bytes.meets(other); });
    });
}

}  // namespace

std::error_code readBackError(ReadBackError error)
{
    static const ReadBackCategory category;
    return {static_cast<int>(error), category};
}

ReadBack wouldReadBack(const Kernel& kernel, int results, int output)
{
    const Answer<FileStatus> written = kernel.describe(output);
    const Answer<FileStatus> read = kernel.describe(results);
    for (const int error : {written.error, read.error}) {
        if (error != 0) {
            return unknownBecause(systemError(error));
        }
    }
    // Nothing written lands through a descriptor that is closed or open for reading only, such
    // as the results file's own when it took the place of a closed standard output.
    if (!written.value || !written.value->writable || !read.value) {
        return {};
    }
    if (S_ISCHR(read.value->type)) {
        return masterOfTheTerminal(kernel, results, *read.value, output, *written.value);
    }
    if (!holdsBytes(*read.value) || !holdsBytes(*written.value)) {
        return {};
    }
    if (!hasLayers(*read.value) && !hasLayers(*written.value)) {
        return readsBack(read.value->fileSystem == written.value->fileSystem &&
                         read.value->inode == written.value->inode);
    }
    Walk readFrom{kernel};
    if (const std::error_code unknown = readFrom.reach(results, *read.value)) {
        return unknownBecause(unknown);
    }
    // Two files of one file system, as a run on its working directory has, lie in the same
    // layers: those are asked about once.
    if (S_ISREG(read.value->type) && S_ISREG(written.value->type) &&
        read.value->fileSystem == written.value->fileSystem) {
        return readsBack(anyMeet(readFrom.reached(), readFrom.reachedBy(*written.value)));
    }
    Walk writtenTo{kernel};
    if (const std::error_code unknown = writtenTo.reach(output, *written.value)) {
        return unknownBecause(unknown);
    }
    return readsBack(anyMeet(readFrom.reached(), writtenTo.reached()));
}
