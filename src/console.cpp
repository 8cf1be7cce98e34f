#include "console.h"

#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// What is known of standard output, which the whole process shares.
struct StandardOutput {
    // Reused for every line, so that only a line longer than all before it allocates.
    std::string line;
    std::error_code failure;
};

StandardOutput& standardOutput()
{
    static StandardOutput out;
    return out;
}

// Waits until the descriptor can take more; false, with errno set, if poll fails. Its flags
// are left alone: the open file may be shared with other processes, one of which made it
// non-blocking.
bool awaitWritable(int descriptor)
{
    pollfd target{.fd = descriptor, .events = POLLOUT, .revents = 0};
    while (::poll(&target, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Writes all of bytes, however many writes it takes; false, with errno set, if one failed.
// Inline, since it runs for every line of the transcript: as a call of its own it added about
// a twentieth to the instructions a line takes.
inline bool writeAll(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            const bool retry =
                errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable(descriptor));
            if (!retry) {
                return false;
            }
        }
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    return true;
}

}  // namespace

void console::writeLine(std::string_view first, std::string_view second)
{
    StandardOutput& out = standardOutput();
    if (out.failure) {
        return;
    }
    out.line.assign(first).append(second) += '\n';
    if (!writeAll(STDOUT_FILENO, out.line)) {
        out.failure = {errno, std::generic_category()};
    }
}

std::error_code console::failure()
{
    return standardOutput().failure;
}

void console::writeDiagnostic(std::string_view message)
{
    std::string line{"race: "};
    line.append(message) += '\n';
    (void)writeAll(STDERR_FILENO, line);
}
