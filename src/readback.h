#pragma once

#include "kernel.h"

#include <system_error>

/// Whether what is written to one descriptor would come back through another.
struct ReadBack {
    bool readsBack = false;
    /// Why it could not be told; while set, readsBack is false, and nothing may be written.
    std::error_code unknown;
};

/// Asks kernel whether what is written to output would come back through results.
///
/// Identity decides wherever no layer can matter: a pipe, FIFO or socket on either side, two
/// regular files of one file system, or two sides neither of which lies in a block device.
/// Elsewhere each side is followed down every layer the kernel tells of, and it would come
/// back where the two reach the same bytes, what lies beneath a file system counting only
/// against the other side's own file or device. It comes back too where output is the master
/// of the pseudo-terminal results is, or is behind the /dev/tty or /dev/console results is.
///
/// Where the kernel has no entry for a device, what it did tell decides; where a question
/// cannot be answered, or the layers go deeper or wider than any real stack, it is unknown,
/// unless what was found already meets. Both descriptors are only asked, never changed.
[[nodiscard]] ReadBack wouldReadBack(const Kernel& kernel, int results, int output);

/// The reason the rule itself may give for an unknown answer.
enum class ReadBackError {
    tooManyLayers = 1,  ///< Deeper, or more, layers than any real stack of devices has.
};

/// The error code of that reason, with its message.
[[nodiscard]] std::error_code readBackError(ReadBackError error);
