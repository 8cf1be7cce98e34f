/*
 * Points a descriptor at an in-memory file with dup2 and keeps a duplicate of the original, which
 * the destructor puts back; take() reads the file and empties it for the next round.
 */
#include "outputcapture.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

template <typename Result>
Result checked(Result result, const char* what)
{
    if (result < 0) {
        throw std::system_error{errno, std::generic_category(), what};
    }
    return result;
}

// Whatever the test framework has buffered belongs on the real standard output.
void flushBuffered()
{
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

OutputCapture::OutputCapture(int descriptor)
    : target{descriptor},
      capture{checked(::memfd_create("output", MFD_CLOEXEC), "memfd_create")},
      original{checked(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0), "dup")}
{
    // Flushed before the switch, or text buffered earlier would land in the capture.
    flushBuffered();
    checked(::dup2(capture.get(), target), "dup2");
}

OutputCapture::~OutputCapture()
{
    // With standard output as the target, text still buffered goes into the capture rather than
    // the restored output.
    flushBuffered();
    ::dup2(original.get(), target);
}

std::string OutputCapture::take()
{
    struct stat info {};
    checked(::fstat(capture.get(), &info), "fstat");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (checked(::pread(capture.get(), text.data(), text.size(), 0), "pread") != info.st_size) {
        throw std::runtime_error{"short read of captured output"};
    }
    // The descriptor shares the file offset, so the next line lands at the start again.
    checked(::ftruncate(capture.get(), 0), "ftruncate");
    // Without this, a write after five captured bytes would start at offset 5, behind five zero
    // bytes.
    checked(::lseek(capture.get(), 0, SEEK_SET), "lseek");
    checked(::dup2(capture.get(), target), "dup2");
    return text;
}
