/*
 * Checks two edges of opening a results file: a path that leads to a socket must be reported as a
 * failure, and a file that lands on descriptor 0 must still be closed. Each test first arranges
 * the process's own descriptors, then constructs a ResultsFile and looks at what it reports or
 * leaves open.
 */
#include "resultsfile.h"

#include "descriptor.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

TEST(ResultsFile, CannotOpenASocket)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    const Descriptor one{ends[0]};
    const Descriptor other{ends[1]};

    // Opening a socket through its /proc/self/fd link fails with ENXIO, the error expected below.
    const ResultsFile results{"/proc/self/fd/" + std::to_string(one.get())};

    EXPECT_FALSE(results.isOpen());
    EXPECT_EQ(results.failure(), std::make_error_code(std::errc::no_such_device_or_address));
}

// Takes standard input away from the test's process for as long as it lives.
class StandardInputClosed {
public:
    // The copy is taken at 3 or above, so saving standard input never fills a standard slot
    // itself. If descriptor 0 was already closed, saved is -1 and nothing is put back.
    StandardInputClosed() : saved{::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)} { ::close(STDIN_FILENO); }
    StandardInputClosed(const StandardInputClosed&) = delete;
    StandardInputClosed& operator=(const StandardInputClosed&) = delete;
    ~StandardInputClosed()
    {
        if (saved >= 0) {
            ::dup2(saved, STDIN_FILENO);
            ::close(saved);
        }
    }

private:
    int saved;
};

bool isDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(ResultsFile, ClosesItsDescriptorEvenIfItIsStandardInput)
{
    const TempDir dir;
    const auto path = dir.write("results.txt", "Molasses\n");
    // Comes after the file is written, so that 0 is the lowest free descriptor when ResultsFile
    // opens the path.
    const StandardInputClosed noInput;
    bool tookStandardInput = false;
    {
        const ResultsFile results{path.string()};
        tookStandardInput = isDescriptor(STDIN_FILENO);
    }

    ASSERT_TRUE(tookStandardInput) << "the results file was not opened as descriptor 0";
    EXPECT_FALSE(isDescriptor(STDIN_FILENO));
}

}  // namespace
