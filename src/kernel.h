#pragma once

#include "guarderror.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

/// Which file a file is, whatever name or descriptor it is reached by: its file system's number
/// and its inode there.
struct FileIdentity {
    dev_t fileSystem = 0;
    ino_t inode = 0;

    [[nodiscard]] bool operator==(const FileIdentity&) const = default;
};

/// What the read-back rule needs to know of an open file.
struct FileStatus {
    mode_t type = 0;  ///< The file type bits of st_mode.
    FileIdentity file;
    dev_t device = 0;  ///< A device file's own number.
    bool writable = false;

    [[nodiscard]] bool operator==(const FileStatus&) const = default;
};

/// The bytes [begin, end) of a file or device; end is unbounded where it is not known.
struct Range {
    static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t begin = 0;
    std::uint64_t end = unbounded;

    /// These bytes of a device that shows window of what lies beneath it, in that one's terms.
    ///
    /// Bytes [100, 200) of a partition that starts at byte 1000 of its disk are bytes
    /// [1100, 1200) of the disk; what lies past the end of window is not shown at all.
    [[nodiscard]] Range within(const Range& window) const;

    [[nodiscard]] bool overlaps(const Range& other) const { return begin < other.end && other.begin < end; }
    [[nodiscard]] bool operator==(const Range&) const = default;
};

/// What a failed question was about, where it was about one layer: a block device, or the file a
/// loop device lies over.
struct Concern {
    dev_t device = 0;      ///< The block device asked about; 0 where the question was of none.
    std::string loopFile;  ///< The file behind that loop device, by the name sysfs gives; empty for the device.

    [[nodiscard]] bool empty() const { return device == 0 && loopFile.empty(); }
    [[nodiscard]] bool operator==(const Concern&) const = default;
};

/// Why a question failed, and the layer it concerns where it names one.
struct Failure {
    std::error_code why;
    Concern about;

    [[nodiscard]] bool operator==(const Failure&) const = default;
};

/// One answer of the kernel: a value, no entry, or why there is none; never two of them.
///
/// No entry is the kernel's "no such entry", or a question that means nothing for that file. A
/// failure always has a reason: one made with an empty error code has GuardError::unexplained.
/// It may also name the layer it concerns.
template <typename Value>
class Answer {
public:
    // NOLINTNEXTLINE(google-explicit-constructor,hicpp-explicit-conversions): a value is an answer.
    Answer(Value value) : held{std::in_place_index<1>, std::move(value)} {}

    [[nodiscard]] static Answer none() { return Answer{}; }
    [[nodiscard]] static Answer failed(std::error_code why, Concern about = {})
    {
        return Answer{Failure{explained(why), std::move(about)}};
    }
    [[nodiscard]] static Answer failed(int errorNumber) { return failed({errorNumber, std::generic_category()}); }

    /// The value; null for nothing or an error.
    [[nodiscard]] const Value* value() const { return std::get_if<1>(&held); }
    [[nodiscard]] Value* value() { return std::get_if<1>(&held); }

    [[nodiscard]] bool hasValue() const { return held.index() == 1; }

    [[nodiscard]] bool hasNoEntry() const { return held.index() == 0; }

    /// This answer, which holds no value, as an answer to another question: no entry, or the
    /// same failure about the same layer.
    template <typename Other>
    [[nodiscard]] Answer<Other> forwarded() const
    {
        const Failure* failure = std::get_if<2>(&held);
        return failure == nullptr ? Answer<Other>::none() : Answer<Other>::failed(failure->why, failure->about);
    }

    /// This answer, a failure about the layer about where it names none yet.
    [[nodiscard]] Answer concerning(const Concern& about) const
    {
        const Failure* failure = std::get_if<2>(&held);
        return failure == nullptr || !failure->about.empty() ? *this : failed(failure->why, about);
    }

    /// Why there is no answer; empty for a value or nothing.
    [[nodiscard]] std::error_code error() const
    {
        const Failure* failure = std::get_if<2>(&held);
        return failure != nullptr ? failure->why : std::error_code{};
    }

    /// The layer a failure concerns; empty where it names none, and for a value or nothing.
    [[nodiscard]] Concern concern() const
    {
        const Failure* failure = std::get_if<2>(&held);
        return failure != nullptr ? failure->about : Concern{};
    }

    /// Why there is no answer, and what it concerns; null for a value or nothing.
    [[nodiscard]] const Failure* failure() const { return std::get_if<2>(&held); }

    [[nodiscard]] bool operator==(const Answer&) const = default;

private:
    Answer() = default;
    explicit Answer(Failure failure) : held{std::in_place_index<2>, std::move(failure)} {}

    std::variant<std::monostate, Value, Failure> held;
};

/// The first of several reasons that is not empty; empty where every one is.
[[nodiscard]] std::error_code firstFailure(std::initializer_list<std::error_code> reasons);

/// What lies beneath a block device, as its driver tells.
namespace beneath {

/// The bottom of a stack: a whole disk of its own, or a loop device with nothing attached.
struct Bottom {
    [[nodiscard]] bool operator==(const Bottom&) const = default;
};

/// A range of one block device, as a partition lies in its disk or a loop device over a device.
struct DeviceRange {
    dev_t device = 0;
    Range bytes;
    /// Whether a descriptor open on the device above answers for this one too, as one open on a
    /// partition answers for its disk.
    bool sharesDescriptor = false;

    [[nodiscard]] bool operator==(const DeviceRange&) const = default;
};

/// A range of one file, as a loop device lies over a file.
struct FileRange {
    FileIdentity file;
    Range bytes;
    /// The devices the file's file system lies on, or why that cannot be told.
    Answer<std::vector<dev_t>> fileSystemDevices = std::vector<dev_t>{};

    [[nodiscard]] bool operator==(const FileRange&) const = default;
};

/// The whole of each of several block devices, as a mapped device lies on those it is built on.
struct WholeDevices {
    std::vector<dev_t> devices;

    [[nodiscard]] bool operator==(const WholeDevices&) const = default;
};

}  // namespace beneath

/// What lies beneath a block device; a walk over it visits every alternative, so that a new one
/// does not compile until the walk handles it.
using Beneath = std::variant<beneath::Bottom, beneath::DeviceRange, beneath::FileRange, beneath::WholeDevices>;

/// The questions the read-back rule asks of the kernel.
///
/// The program asks the running system's (systemkernel.h); the tests ask one they describe.
/// Every question is only asked: nothing is changed, nothing is opened for writing, and at most
/// two descriptors are held at a time. Not copyable, and so not movable: it is an interface.
class Kernel {
public:
    Kernel() = default;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    virtual ~Kernel() = default;

    /// What descriptor is open on, and whether for writing; no entry if it is not open.
    [[nodiscard]] virtual Answer<FileStatus> describe(int descriptor) const = 0;

    /// The block devices the file system of the file open on descriptor lies on.
    ///
    /// fileSystem is the file's, as describe() told it. None for a file system on no device,
    /// such as a tmpfs; several for one on many, such as a btrfs.
    [[nodiscard]] virtual Answer<std::vector<dev_t>> fileSystemDevices(int descriptor, dev_t fileSystem) const = 0;

    /// What lies beneath block device.
    ///
    /// descriptor is open on it, or on a device that shares its descriptor with it, or is -1.
    /// No entry if the kernel has none for the device.
    [[nodiscard]] virtual Answer<Beneath> beneath(dev_t device, int descriptor) const = 0;

    /// The number of the terminal behind /dev/console open on descriptor; no entry if it has none.
    [[nodiscard]] virtual Answer<dev_t> terminalDevice(int descriptor) const = 0;

    /// What the other side of the pseudo-terminal master is.
    ///
    /// No entry if master is no master.
    [[nodiscard]] virtual Answer<FileStatus> peer(int master) const = 0;

    /// Whether the other side of master is this process's controlling terminal, the one
    /// /dev/tty opens.
    [[nodiscard]] virtual Answer<bool> controlsThisProcess(int master) const = 0;
};
