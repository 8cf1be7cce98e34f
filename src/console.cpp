#include "console.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Why standard output failed, for the whole process, which shares the one descriptor.
std::error_code& outputFailure()
{
    static std::error_code failure;
    return failure;
}

// Waits until the descriptor can take more; false, with errno set, if poll fails. The flags
// stay as they are: the process that made the shared open file non-blocking may rely on them.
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

// Whether a write that found the descriptor full may be waited for: only a non-blocking pipe,
// socket or terminal empties as its reader reads. Poll finds a file or a device ready at once,
// so a file system that answers EAGAIN there would have the same write tried for ever.
bool fillsAndEmpties(int descriptor)
{
    const int error = errno;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    const int flags = ::fcntl(descriptor, F_GETFL);
    struct stat info {};
    const bool waitable = flags >= 0 && (flags & O_NONBLOCK) != 0 && ::fstat(descriptor, &info) == 0 &&
                          (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || ::isatty(descriptor) == 1);
    errno = error;
    return waitable;
}

// After a write that returned written, waits for room if the output was full; true if the
// write may be tried again, false with errno set if not. A write that moves nothing and reports
// nothing counts as an I/O error, or it would be tried again for ever.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): a descriptor and a count share only a type.
bool awaitRetry(int descriptor, ssize_t written)
{
    if (written == 0) {
        errno = EIO;
        return false;
    }
    return errno == EINTR ||
           ((errno == EAGAIN || errno == EWOULDBLOCK) && fillsAndEmpties(descriptor) && awaitWritable(descriptor));
}

// Writes all of bytes, in one write(2) when the system takes them whole; false, with errno set,
// if a write failed.
bool writeBytes(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (!awaitRetry(descriptor, written)) {
            return false;
        }
    }
    return true;
}

// Writes the parts in order, uncopied, in one writev(2) when the system takes them whole; false,
// with errno set, if a write failed.
template <std::size_t partCount>
bool writeParts(int descriptor, std::array<std::string_view, partCount>& parts)
{
    const auto unwritten = [&parts] {
        return std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return !part.empty(); });
    };
    while (unwritten()) {
        std::array<iovec, partCount> buffers{};
        std::transform(parts.begin(), parts.end(), buffers.begin(), [](std::string_view part) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): writev only reads iov_base.
            return iovec{.iov_base = const_cast<char*>(part.data()), .iov_len = part.size()};
        });
        const ssize_t written = ::writev(descriptor, buffers.data(), static_cast<int>(buffers.size()));
        if (written <= 0) {
            if (!awaitRetry(descriptor, written)) {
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
    return true;
}

// Lines up to this long are joined and written with write(2), which costs less than gathering
// their parts (bench/README.md); a longer line is gathered where it lies, uncopied.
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
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init): only what is copied in is read.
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

void console::clearFailure()
{
    outputFailure().clear();
}

bool console::outputOpen()
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    return ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
}

void console::closeOutput()
{
    // Not tried again if interrupted: Linux releases the descriptor whatever close returns. Like
    // any other error, EINTR leaves it unknown whether the transcript was stored, so it counts.
    if (::close(STDOUT_FILENO) != 0 && !outputFailure()) {
        outputFailure() = {errno, std::generic_category()};
    }
}

void console::writeDiagnostic(const DiagnosticParts& parts)
{
    std::array<std::string_view, mostDiagnosticParts + 2> line{"race: "};
    std::copy(parts.begin(), parts.end(), std::next(line.begin()));
    line.back() = "\n";
    (void)writeParts(STDERR_FILENO, line);
}
