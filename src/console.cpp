#include "console.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <poll.h>
#include <span>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Standard output, which the whole process shares, has failed for this reason once a write
// to it has.
std::error_code& outputFailure()
{
    static std::error_code failure;
    return failure;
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

constexpr std::size_t mostParts = 8;

// Writes all the parts in order, in one writev when the system takes them whole and in further
// ones for what it leaves; false, with errno set, if a write failed. A write that moves nothing
// and reports nothing would be retried forever, so it counts as an I/O error.
bool writeAll(int descriptor, std::span<std::string_view> parts)
{
    assert(parts.size() <= mostParts);
    std::array<iovec, mostParts> vector{};
    while (true) {
        std::size_t count = 0;
        for (const std::string_view part : parts) {
            if (!part.empty()) {
                // writev only reads through iov_base, which is not const so that readv can
                // share the type.
                // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast)
                vector.at(count++) = {.iov_base = const_cast<char*>(part.data()), .iov_len = part.size()};
            }
        }
        if (count == 0) {
            return true;
        }
        const ssize_t written = ::writev(descriptor, vector.data(), static_cast<int>(count));
        if (written == 0) {
            errno = EIO;
            return false;
        }
        if (written < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable(descriptor))) {
                continue;
            }
            return false;
        }
        auto left = static_cast<std::size_t>(written);
        for (std::string_view& part : parts) {
            const std::size_t taken = std::min(left, part.size());
            part.remove_prefix(taken);
            left -= taken;
        }
    }
}

}  // namespace

void console::writeLine(std::string_view first, std::string_view second)
{
    std::error_code& failure = outputFailure();
    if (failure) {
        return;
    }
    std::array<std::string_view, 3> parts{first, second, "\n"};
    if (!writeAll(STDOUT_FILENO, parts)) {
        failure = {errno, std::generic_category()};
    }
}

std::error_code console::failure()
{
    return outputFailure();
}

void console::writeDiagnostic(std::initializer_list<std::string_view> parts)
{
    std::array<std::string_view, mostParts> line{"race: "};
    assert(parts.size() + 2 <= line.size());
    const std::size_t count = parts.size() + 1;
    std::copy(parts.begin(), parts.end(), std::next(line.begin()));
    line.at(count) = "\n";
    (void)writeAll(STDERR_FILENO, std::span{line}.first(count + 1));
}
