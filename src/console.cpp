#include "console.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <poll.h>
#include <span>
#include <string_view>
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

// Whether a write that returned written may be tried again, once the output can take more if
// it was full; if not, errno says why. A write that moves nothing and reports nothing would be
// tried again for ever, so it counts as an I/O error.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a count share only a type.
bool mayRetry(int descriptor, ssize_t written)
{
    if (written == 0) {
        errno = EIO;
        return false;
    }
    return errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitWritable(descriptor));
}

// Writes all of bytes, in one write(2) when the system takes them whole; false, with errno set,
// if a write failed. Inline, since it runs for nearly every line of the transcript.
inline bool writeBytes(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (!mayRetry(descriptor, written)) {
            return false;
        }
    }
    return true;
}

constexpr std::size_t mostParts = 8;

// Writes the parts in order, uncopied, in one writev(2) when the system takes them whole; false,
// with errno set, if a write failed.
bool writeParts(int descriptor, std::span<std::string_view> parts)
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
        if (written <= 0) {
            if (!mayRetry(descriptor, written)) {
                return false;
            }
            continue;
        }
        auto left = static_cast<std::size_t>(written);
        for (std::string_view& part : parts) {
            const std::size_t taken = std::min(left, part.size());
            part.remove_prefix(taken);
            left -= taken;
        }
    }
}

// Lines up to this long are joined in a buffer and written with write(2), which costs less than
// gathering their parts; a longer line is gathered where it lies, so a huge winner is not copied.
constexpr std::size_t joinedLength = 1024;

}  // namespace

void console::writeLine(std::string_view first, std::string_view second)
{
    std::error_code& failure = outputFailure();
    if (failure) {
        return;
    }
    const std::size_t length = first.size() + second.size() + 1;
    bool written = false;
    if (length <= joinedLength) {
        // Left uninitialized, since every line would pay for clearing it: only what is copied
        // in is read.
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
        std::array<char, joinedLength> line;
        const std::span<char> rest = std::span{line}.subspan(first.copy(line.data(), first.size()));
        rest[second.copy(rest.data(), second.size())] = '\n';
        written = writeBytes(STDOUT_FILENO, {line.data(), length});
    } else {
        std::array<std::string_view, 3> parts{first, second, "\n"};
        written = writeParts(STDOUT_FILENO, parts);
    }
    if (!written) {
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
    (void)writeParts(STDERR_FILENO, std::span{line}.first(count + 1));
}
