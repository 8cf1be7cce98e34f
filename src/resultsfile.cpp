#include "resultsfile.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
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

}  // namespace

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
        if (stop < end && !pending.empty()) {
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
    // A block device may have many nodes, all of which reach the device they name, and its
    // size reads as 0, so any part of it may still be unread.
    if (S_ISBLK(results.st_mode)) {
        return S_ISBLK(output.st_mode) && results.st_rdev == output.st_rdev;
    }
    if (results.st_dev != output.st_dev || results.st_ino != output.st_ino) {
        return false;
    }
    // What goes into a pipe comes out of it; a terminal shows what it is given instead.
    if (S_ISFIFO(results.st_mode)) {
        return true;
    }
    return S_ISREG(results.st_mode) && (next < end || ::lseek(descriptor, 0, SEEK_CUR) < results.st_size);
}
