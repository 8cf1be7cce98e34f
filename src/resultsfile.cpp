#include "resultsfile.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace {

// The classic locale's whitespace, without asking any locale: space, and tab to carriage
// return, which are contiguous in ASCII.
bool isSeparator(char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

std::size_t skipSeparators(std::string_view bytes, std::size_t from)
{
    while (from < bytes.size() && isSeparator(bytes[from])) {
        ++from;
    }
    return from;
}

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

// Not std::make_unique, which would clear the block, nor std::make_unique_for_overwrite, which
// libc++ 14 lacks.
ResultsFile::ResultsFile(const std::string& path) : block{new std::array<char, blockSize>}, file{openForReading(path)}
{
    if (file.get() < 0) {
        error = lastSystemError();
        ended = true;
    }
}

bool ResultsFile::refill()
{
    while (!ended) {
        const ssize_t got = ::read(file.get(), block->data(), block->size());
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
    return file.get() >= 0;
}

int ResultsFile::descriptor() const
{
    return file.get();
}

std::error_code ResultsFile::failure() const
{
    return error;
}
