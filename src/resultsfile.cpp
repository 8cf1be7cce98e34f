#include "resultsfile.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The classic locale's whitespace, without asking any locale: space, and tab to carriage
// return, which are contiguous in ASCII.
bool isSeparator(char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Where the run of separators that starts at from ends in bytes.
std::size_t skipSeparators(std::string_view bytes, std::size_t from)
{
    while (from < bytes.size() && isSeparator(bytes[from])) {
        ++from;
    }
    return from;
}

// Where the run of word bytes that starts at from ends in bytes.
std::size_t skipWord(std::string_view bytes, std::size_t from)
{
    while (from < bytes.size() && !isSeparator(bytes[from])) {
        ++from;
    }
    return from;
}

int openForReading(const std::string& path)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic for its mode argument.
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::error_code lastSystemError()
{
    return {errno, std::generic_category()};
}

// The file whose bytes an open file is: itself, or for a loop device the file behind it, which
// holds the very bytes the device shows.
struct FileId {
    std::uint64_t device;
    std::uint64_t inode;

    bool operator==(const FileId&) const = default;
};

FileId fileBehind(int descriptor, const struct stat& info)
{
    // Only a loop device is asked, since another driver may give the request a meaning of its own.
    loop_info64 loop{};
    if (S_ISBLK(info.st_mode) && major(info.st_rdev) == LOOP_MAJOR &&
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        ::ioctl(descriptor, LOOP_GET_STATUS64, &loop) == 0) {
        return {loop.lo_device, loop.lo_inode};
    }
    return {info.st_dev, info.st_ino};
}

}  // namespace

// Not std::make_unique, which would clear the block (92 page faults a start against 77), nor
// std::make_unique_for_overwrite, which libc++ 14 lacks.
ResultsFile::ResultsFile(const std::string& path)
    : block{new std::array<char, blockSize>}, descriptor{openForReading(path)}
{
    if (descriptor < 0) {
        error = lastSystemError();
        ended = true;
    }
}

ResultsFile::~ResultsFile()
{
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

bool ResultsFile::refill()
{
    while (!ended) {
        const ssize_t got = ::read(descriptor, block->data(), block->size());
        if (got > 0) {
            next = 0;
            end = static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            ended = true;
        } else if (errno != EINTR) {
            error = lastSystemError();
            ended = true;
        }
    }
    return false;
}

bool ResultsFile::nextWord(std::string& word)
{
    pending.clear();
    while (next < end || refill()) {
        const std::string_view filled{block->data(), end};
        const std::size_t start = pending.empty() ? skipSeparators(filled, next) : next;
        const std::size_t stop = skipWord(filled, start);
        next = stop;
        pending.append(filled.substr(start, stop - start));
        if (stop < end) {
            word.swap(pending);
            return true;
        }
    }
    // The end of the file also ends a word; a failure cuts it short.
    if (error || pending.empty()) {
        return false;
    }
    word.swap(pending);
    return true;
}

bool ResultsFile::isOpen() const
{
    return descriptor >= 0;
}

std::error_code ResultsFile::failure() const
{
    return error;
}

bool ResultsFile::wouldReadBack(int other) const
{
    // Nothing written lands through a descriptor open for reading only, such as this file's
    // own when it took the place of a closed standard output.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
    const int flags = ::fcntl(other, F_GETFL);
    struct stat results {};
    struct stat output {};
    if (descriptor < 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(descriptor, &results) != 0 ||
        ::fstat(other, &output) != 0) {
        return false;
    }
    // A block device may have many nodes, all of which reach the device they name.
    if (S_ISBLK(results.st_mode) && S_ISBLK(output.st_mode) && results.st_rdev == output.st_rdev) {
        return true;
    }
    // What goes into a pipe comes out of it, and a terminal shows what it is given instead. The
    // size a file reports is not asked: some file systems report 0 for a file that holds data.
    return (S_ISFIFO(results.st_mode) || S_ISREG(results.st_mode) || S_ISBLK(results.st_mode)) &&
           fileBehind(descriptor, results) == fileBehind(other, output);
}
