// Treats each input as a results file, plays it through the program's own driver and aborts
// when the transcript differs from the one the rules give.

#include "racedriver.h"
#include "systemkernel.h"

#include "outputcapture.h"
#include "transcriptmodel.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One in-memory results file reused for every input, so the fuzzer never touches the disk.
int resultsFile()
{
    static const int fd = ::memfd_create("results", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    return fd;
}

void fill(int fd, std::string_view bytes)
{
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::perror("results file");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static OutputCapture output;
    const std::string_view results{reinterpret_cast<const char*>(data), size};
    const int fd = resultsFile();
    fill(fd, results);

    const int status = runRaces("/proc/self/fd/" + std::to_string(fd), systemKernel());
    const std::string transcript = output.take();

    const std::string expected = expectedTranscript(results);
    if (status != 0 || transcript != expected) {
        std::fprintf(stderr, "status %d, transcript departs at %s:\n%s\nexpected:\n%s\n", status,
                     firstDifference(transcript, expected).c_str(), transcript.c_str(), expected.c_str());
        std::abort();
    }
    return 0;
}
