#pragma once

#include "kernel.h"

#include <system_error>

/// Whether what is written to one descriptor would come back through another.
struct ReadBack {
    bool readsBack = false;
    /// Why it could not be told; while set, readsBack means nothing, and nothing may be written.
    std::error_code unknown;
};

/// Asks kernel whether what is written to output would come back through results.
///
/// Each side reaches the bytes of the file or device it is open on and of every layer beneath,
/// as the kernel tells of them: a partition lies within its disk, a loop device within the file
/// or device behind it, a mapped device within the whole of each device it lists beneath it,
/// and a regular file within the device its file system is on. It would come back where the
/// two sides reach the same bytes, a file system's device counting only against the other
/// side's own bytes, or where output is the master of the pseudo-terminal results is, or of
/// the terminal behind the /dev/tty or /dev/console that results is.
///
/// Where the kernel has no entry for a device, what it did tell decides; where it names a layer
/// but not where within it the bytes lie, the whole of that layer counts; where a question
/// cannot be asked or answered, or the layers go deeper than any real stack, it is unknown.
/// Both descriptors are only asked, never changed.
[[nodiscard]] ReadBack wouldReadBack(const Kernel& kernel, int results, int output);

/// The reasons an answer may be unknown, other than the errno of a question that failed.
enum class ReadBackError {
    tooManyLayers = 1,  ///< Deeper, or more, layers than any real stack of devices has.
    untold,             ///< The kernel names a layer beneath but not which device it is.
};

/// The error code of one of those reasons, with its message.
[[nodiscard]] std::error_code readBackError(ReadBackError error);
