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

TEST(ResultsFileReadBack, LetsATerminalBeBothResultsAndOutput)
{
    const OpenDescriptor controller{::posix_openpt(O_RDWR | O_NOCTTY)};
    ASSERT_GE(controller.get(), 0);
    ASSERT_EQ(::grantpt(controller.get()), 0);
    ASSERT_EQ(::unlockpt(controller.get()), 0);
    const std::string terminal = ::ptsname(controller.get());
    const ResultsFile results{terminal};
    const OpenDescriptor output{::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    ASSERT_TRUE(results.isOpen());
    ASSERT_GE(output.get(), 0);

    EXPECT_FALSE(results.wouldReadBack(output.get())) << "what a terminal is given is shown, not read back";
}

TEST(ResultsFileReadBack, SeesAPipeThatIsBothResultsAndOutput)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const OpenDescriptor readingEnd{ends[0]};
    const OpenDescriptor writingEnd{ends[1]};
    const OpenDescriptor elsewhere{::open("/dev/null", O_WRONLY | O_CLOEXEC)};
    const ResultsFile results{"/proc/self/fd/" + std::to_string(readingEnd.get())};
    ASSERT_TRUE(results.isOpen());

    EXPECT_TRUE(results.wouldReadBack(writingEnd.get()));
    EXPECT_FALSE(results.wouldReadBack(elsewhere.get()));
}

TEST(ResultsFile, CannotOpenASocket)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    const OpenDescriptor one{ends[0]};
    const OpenDescriptor other{ends[1]};

    const ResultsFile results{"/proc/self/fd/" + std::to_string(one.get())};

    EXPECT_FALSE(results.isOpen());
    EXPECT_EQ(results.failure(), std::make_error_code(std::errc::no_such_device_or_address));
}

TEST(ResultsFileReadBack, SeesTheSameRegularFileWhateverItHolds)
{
    const TempDir dir;
    for (const std::string contents : {"Molasses Thunder\n", ""}) {
        SCOPED_TRACE(contents.empty() ? "an empty file" : "a file of two words");
        const auto path = dir.write("results.txt", contents);
        const ResultsFile results{path.string()};
        const OpenDescriptor output{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
        const OpenDescriptor readOnly{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        const OpenDescriptor otherFile{::open(dir.write("other.txt", contents).c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_GE(output.get(), 0);

        EXPECT_TRUE(results.wouldReadBack(output.get()));
        EXPECT_FALSE(results.wouldReadBack(readOnly.get())) << "nothing is written through a read-only descriptor";
        EXPECT_FALSE(results.wouldReadBack(otherFile.get()));
    }
}

// Takes standard input away from the test's process for as long as it lives.
class StandardInputClosed {
public:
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

bool isOpenDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(ResultsFile, ClosesItsDescriptorEvenIfItIsStandardInput)
{
    const TempDir dir;
    const auto path = dir.write("results.txt", "Molasses\n");
    const StandardInputClosed noInput;
    bool tookStandardInput = false;
    {
        const ResultsFile results{path.string()};
        tookStandardInput = isOpenDescriptor(STDIN_FILENO);
    }

    ASSERT_TRUE(tookStandardInput) << "the results file was not opened as descriptor 0";
    EXPECT_FALSE(isOpenDescriptor(STDIN_FILENO));
}

}  // namespace
