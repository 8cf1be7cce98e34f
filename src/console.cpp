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

// Waits until descriptor 1 can take more. Its flags are left alone: the open file may be
// shared with other processes, one of which made it non-blocking.
bool awaitWritable()
{
    pollfd out{.fd = STDOUT_FILENO, .events = POLLOUT, .revents = 0};
    while (::poll(&out, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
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
    std::string_view rest{out.line};
    while (!rest.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (written < 0) {
            const bool retry = errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable());
            if (!retry) {
                out.failure = {errno, std::generic_category()};
                return;
            }
        }
        if (written > 0) {
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
}

std::error_code console::failure()
{
    return standardOutput().failure;
}
