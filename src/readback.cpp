#include "readback.h"

#include <algorithm>
#include <cstddef>
#include <linux/major.h>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <variant>
#include <vector>

namespace {

// One handler for each kind of layer, and none for any other: a kind of layer with no handler
// does not compile.
template <typename... Handlers>
struct Visitor : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Visitor(Handlers...) -> Visitor<Handlers...>;

// Deeper or wider than any real stack of devices: a chain that goes on is taken for a loop or
// a fault, not walked to its end. The depth counts devices, one under another, beneath a
// side's own file or device.
constexpr int deepestLayer = 16;
constexpr std::size_t mostExtents = 1024;

// The bytes of one file, or of one block device, named by its number.
struct Extent {
    std::variant<FileIdentity, dev_t> of;
    Range bytes;
    // Reached only through the device a file system is on: any two files of one disk reach that,
    // so it counts against the other side's own file or device alone.
    bool beneathFileSystem = false;

    [[nodiscard]] bool operator==(const Extent&) const = default;

    [[nodiscard]] bool meets(const Extent& other) const
    {
        return !(beneathFileSystem && other.beneathFileSystem) && of == other.of && bytes.overlaps(other.bytes);
    }
};

// A block device still to be asked about: these bytes of it are reached.
struct Layer {
    dev_t device = 0;
    Range bytes;
    int depth = 0;
    bool beneathFileSystem = false;
    // Open on this device, or on one that shares its descriptor with it; or -1.
    int descriptor = -1;
};

// Every range of bytes that one side reaches, down to the files and devices at the bottom, in
// one walk over a list of layers still to be asked about.
class Walk {
public:
    explicit Walk(const Kernel& asked) : kernel{asked} {}

    // Walks from the regular file or block device descriptor is open on, a file's file system
    // lying on fileSystemDevices.
    void reach(int descriptor, const FileStatus& status, const Answer<std::vector<dev_t>>& fileSystemDevices)
    {
        if (S_ISBLK(status.type)) {
            pending.push_back({status.device, Range{}, 0, false, descriptor});
        } else {
            addFile(status.file, Range{}, {0, false}, fileSystemDevices, {});
        }
        while (!stop && !pending.empty()) {
            const Layer layer = pending.back();
            pending.pop_back();
            visit(layer);
        }
    }

    [[nodiscard]] const std::vector<Extent>& reached() const { return extents; }

    // Why the walk stopped short, and the layer whose question failed; empty if it reached the
    // bottom of every layer.
    [[nodiscard]] const std::optional<Failure>& unknown() const { return stop; }

private:
    // Where a file was found: the depth of the device above it, and whether beneath a file system.
    struct Place {
        int depth = 0;
        bool beneathFileSystem = false;
    };

    // False if the extent was reached before, and need not be walked again.
    bool add(const Extent& extent)
    {
        if (std::find(extents.begin(), extents.end(), extent) != extents.end()) {
            return false;
        }
        extents.push_back(extent);
        return true;
    }

    // A regular file's bytes lie somewhere in the devices its file system is on; a failure to
    // tell them concerns the loop device the file lies behind, if any.
    void addFile(const FileIdentity& file, Range bytes, Place place, const Answer<std::vector<dev_t>>& devices,
                 const Concern& behind)
    {
        if (!add({file, bytes, place.beneathFileSystem})) {
            return;
        }
        if (devices.error()) {
            stop = *devices.concerning(behind).failure();
            return;
        }
        // No entry for the file system's devices is none to walk.
        if (const std::vector<dev_t>* lyingOn = devices.value()) {
            for (const dev_t device : *lyingOn) {
                pending.push_back({device, Range{}, place.depth + 1, true, -1});
            }
        }
    }

    void addBeneath(const Layer& above, dev_t device, Range bytes, int descriptor)
    {
        pending.push_back({device, bytes, above.depth + 1, above.beneathFileSystem, descriptor});
    }

    void visit(const Layer& layer)
    {
        if (layer.depth > deepestLayer) {
            stop = Failure{guardError(GuardError::tooManyLayers), {}};
            return;
        }
        if (!add({layer.device, layer.bytes, layer.beneathFileSystem})) {
            return;
        }
        if (extents.size() > mostExtents) {
            stop = Failure{guardError(GuardError::tooManyLayers), {}};
            return;
        }
        const Answer<Beneath> answer = kernel.beneath(layer.device, layer.descriptor);
        if (answer.error()) {
            stop = *answer.concerning({layer.device, ""}).failure();
            return;
        }
        if (const Beneath* below = answer.value()) {
            std::visit(Visitor{[](const beneath::Bottom&) {},
                               [this, &layer](const beneath::DeviceRange& range) {
                                   addBeneath(layer, range.device, layer.bytes.within(range.bytes),
                                              range.sharesDescriptor ? layer.descriptor : -1);
                               },
                               [this, &layer](const beneath::FileRange& file) {
                                   addFile(file.file, layer.bytes.within(file.bytes),
                                           {layer.depth, layer.beneathFileSystem}, file.fileSystemDevices,
                                           {layer.device, ""});
                               },
                               [this, &layer](const beneath::WholeDevices& whole) {
                                   for (const dev_t device : whole.devices) {
                                       addBeneath(layer, device, Range{}, -1);
                                   }
                               }},
                       *below);
        }
    }

    const Kernel& kernel;
    std::vector<Layer> pending;
    std::vector<Extent> extents;
    std::optional<Failure> stop;
};

bool isTerminalSlave(dev_t device)
{
    const unsigned int number = major(device);
    return number >= UNIX98_PTY_SLAVE_MAJOR && number < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT;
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
        return ReadBack::told(false);
    }
    if (isCharacterDevice(read, TTYAUX_MAJOR, ttyMinor)) {
        const Answer<bool> controlling = kernel.controlsThisProcess(output);
        return controlling.error() ? ReadBack::cannotTell(controlling.error()) : ReadBack::told(*controlling.value());
    }
    Answer<dev_t> behind = Answer<dev_t>::none();
    if (isCharacterDevice(read, TTYAUX_MAJOR, consoleMinor)) {
        behind = kernel.terminalDevice(results);
        if (behind.error()) {
            return ReadBack::cannotTell(behind.error());
        }
        if (!behind.hasValue() || !isTerminalSlave(*behind.value())) {
            return ReadBack::told(false);
        }
    } else if (!isTerminalSlave(read.device)) {
        return ReadBack::told(false);
    }
    const Answer<FileStatus> slave = kernel.peer(output);
    if (slave.error()) {
        return ReadBack::cannotTell(slave.error());
    }
    if (!slave.hasValue()) {
        return ReadBack::told(false);
    }
    // A terminal's number is unique only within its devpts; the slave's own file is exact, and
    // the console tells only a number.
    return ReadBack::told(behind.hasValue() ? slave.value()->device == *behind.value()
                                            : slave.value()->file == read.file);
}

// What goes into a pipe comes out of it, and what is written to a file or block device can be
// read from it; a terminal shows what it is given instead, and other devices drop or send it.
bool holdsBytes(const FileStatus& status)
{
    return S_ISFIFO(status.type) || S_ISREG(status.type) || S_ISBLK(status.type);
}

// Only a regular file or a block device may lie in layers that the other side reaches.
bool mayLieInLayers(const FileStatus& status)
{
    return S_ISREG(status.type) || S_ISBLK(status.type);
}

// What a regular file's file system lies on; nothing is asked of a block device.
Answer<std::vector<dev_t>> fileSystemOf(const Kernel& kernel, int descriptor, const FileStatus& status)
{
    return S_ISREG(status.type) ? kernel.fileSystemDevices(descriptor, status.file.fileSystem) : std::vector<dev_t>{};
}

bool anyMeet(const std::vector<Extent>& read, const std::vector<Extent>& written)
{
    return std::any_of(read.begin(), read.end(), [&written](const Extent& bytes) {
        return std::any_of(written.begin(), written.end(),
                           [&bytes](const Extent& other) { return bytes.meets(other); });
    });
}

}  // namespace

ReadBack wouldReadBack(const Kernel& kernel, int results, int output)
{
    const Answer<FileStatus> written = kernel.describe(output);
    const Answer<FileStatus> read = kernel.describe(results);
    for (const std::error_code& why : {written.error(), read.error()}) {
        if (why) {
            return ReadBack::cannotTell(why);
        }
    }
    // Nothing written lands through a descriptor that is closed or open for reading only, such
    // as the results file's own when it took the place of a closed standard output.
    if (!written.hasValue() || !written.value()->writable || !read.hasValue()) {
        return ReadBack::told(false);
    }
    const FileStatus& source = *read.value();
    const FileStatus& sink = *written.value();
    if (S_ISCHR(source.type)) {
        return masterOfTheTerminal(kernel, results, source, output, sink);
    }
    if (!holdsBytes(source) || !holdsBytes(sink)) {
        return ReadBack::told(false);
    }
    if (!mayLieInLayers(source) || !mayLieInLayers(sink) ||
        (S_ISREG(source.type) && S_ISREG(sink.type) && source.file.fileSystem == sink.file.fileSystem)) {
        return ReadBack::told(source.file == sink.file);
    }
    Walk readFrom{kernel};
    readFrom.reach(results, source, fileSystemOf(kernel, results, source));
    Walk writtenTo{kernel};
    writtenTo.reach(output, sink, fileSystemOf(kernel, output, sink));
    if (anyMeet(readFrom.reached(), writtenTo.reached())) {
        return ReadBack::told(true);
    }
    const std::optional<Failure>& stop = readFrom.unknown() ? readFrom.unknown() : writtenTo.unknown();
    return stop ? ReadBack::cannotTell(stop->why, stop->about) : ReadBack::told(false);
}
