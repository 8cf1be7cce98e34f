#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// What the read-back rule needs to know of an open file, or of the file at a path.
struct FileStatus {
    mode_t type = 0;  ///< The file type bits of st_mode.
    dev_t fileSystem = 0;
    ino_t inode = 0;
    dev_t device = 0;       ///< A device file's own number.
    bool writable = false;  ///< Open for writing; false for a path.
};

/// What a loop device tells of itself: what is behind it, and where its bytes start there.
struct LoopStatus {
    dev_t fileSystem = 0;
    ino_t inode = 0;
    dev_t device = 0;  ///< The block device behind it; 0 where a regular file is.
    std::uint64_t offset = 0;
    std::uint64_t sizeLimit = 0;  ///< 0 for the rest of what is behind it.
};

/// One answer of the kernel: a value, nothing, or why there is none.
///
/// Nothing is the kernel's "no such entry", or a question that means nothing for that file;
/// error is the errno of a question that could not be asked or answered.
template <typename Value>
struct Answer {
    std::optional<Value> value;
    int error = 0;

    [[nodiscard]] static Answer none() { return {}; }
    [[nodiscard]] static Answer failed(int errorNumber) { return {std::nullopt, errorNumber}; }
};

/// The questions the read-back rule asks of the kernel.
///
/// The program asks the running system's; the tests ask one they describe. Every question is
/// only asked: nothing is changed, nothing is opened for reading or writing but sysfs, and at
/// most one descriptor is held at a time. Not copyable, and so not movable: it is an interface.
class Kernel {
public:
    Kernel() = default;
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;
    virtual ~Kernel() = default;

    /// What descriptor is open on (fstat(2) and its access mode); nothing if it is not open.
    [[nodiscard]] virtual Answer<FileStatus> describe(int descriptor) const = 0;

    /// What path names (stat(2), through symbolic links); nothing if there is no such file.
    [[nodiscard]] virtual Answer<FileStatus> describe(const std::string& path) const = 0;

    /// The attribute name of block device in sysfs, `/sys/dev/block/MAJOR:MINOR/name`.
    ///
    /// Read to its end, without its final newline; nothing if there is none.
    [[nodiscard]] virtual Answer<std::string> attribute(dev_t device, std::string_view name) const = 0;

    /// The entries of the directory name of block device in sysfs.
    ///
    /// "." and ".." are among them, as readdir(3) gives them; nothing if there is no such
    /// directory.
    [[nodiscard]] virtual Answer<std::vector<std::string>> entries(dev_t device, std::string_view name) const = 0;

    /// LOOP_GET_STATUS64 of a descriptor open on a loop device or on one of its partitions.
    ///
    /// A partition answers for its disk; nothing if the loop device is not attached. Ask it of
    /// a loop device only, since another driver may give the request a meaning of its own.
    [[nodiscard]] virtual Answer<LoopStatus> loopStatus(int descriptor) const = 0;

    /// The number of the terminal behind /dev/tty or /dev/console (TIOCGDEV).
    ///
    /// Nothing if the kernel cannot tell.
    [[nodiscard]] virtual Answer<dev_t> terminalDevice(int descriptor) const = 0;

    /// The slave of the pseudo-terminal master open on descriptor (TIOCGPTPEER).
    ///
    /// Opened by path only, which starts nothing on the terminal, and closed at once; nothing if
    /// descriptor is no master.
    [[nodiscard]] virtual Answer<FileStatus> peer(int master) const = 0;
};

/// The running system's kernel.
[[nodiscard]] const Kernel& systemKernel();
