// The harness that runs programs for the tests: what it promises them.

#include "childprocess.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fcntl.h>
#include <future>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ChildProcess, GivesTheChildTheStackLimitTheLaunchAsksFor)
{
    const Outcome outcome = runProgram("/bin/sh", {.args = {"-c", "ulimit -s"}, .stackLimit = std::size_t{72} << 10U});

    EXPECT_EQ(outcome.out, "72\n");
}

TEST(ChildProcess, GivesABareEnvironmentOnlyTheLaunchsVariables)
{
    const Outcome outcome =
        runProgram("/usr/bin/env", {.args = {}, .environment = {"RACE_ONLY=this"}, .bareEnvironment = true});

    EXPECT_EQ(outcome.out, "RACE_ONLY=this\n");
}

// Opens the FIFO for writing once the child opens it for reading, and writes a line into it.
bool openGate(const std::string& fifo)
{
    const auto until = std::chrono::steady_clock::now() + ChildProcess::deadline;
    while (std::chrono::steady_clock::now() < until) {
        const int gate = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (gate >= 0) {
            const bool written = ::write(gate, "go\n", 3) == 3;
            ::close(gate);
            return written;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

TEST(ChildProcess, AwaitInputTakenWaitsWhileTheBytesAreStillInThePipe)
{
    const TempDir dir;
    const std::string gate = (dir.path() / "gate").string();
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    // The child reads its standard input only once a line has come through the gate.
    ChildProcess child{"/bin/sh", {.args = {"-c", R"(read -r go < "$0" && exec cat > /dev/null)", gate}}};
    child.writeInput("Molasses\n");

    auto taken = std::async(std::launch::async, [&child] { return child.awaitInputTaken(); });

    // A wait that returned at once would return within any pause; one that waits never does.
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds{100}), std::future_status::timeout)
        << "awaitInputTaken returned with the bytes still in the pipe";
    ASSERT_TRUE(openGate(gate)) << "the child never opened the gate";
    EXPECT_TRUE(taken.get());
    EXPECT_EQ(child.finish().exitStatus, 0);
}

// Whether the process is alive: a killed process counts as gone once it is a zombie, which its
// new parent may take a while to reap.
bool running(pid_t process)
{
    const std::string stat = readBytes("/proc/" + std::to_string(process) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < stat.size() && stat[nameEnd + 2] != 'Z';
}

// Nothing the program starts outlives its test: the whole process group ends with the harness.
TEST(ChildProcess, EndsWhatTheProgramStartedWhenItDoesNotEnd)
{
    const TempDir dir;
    const auto pidFile = dir.path() / "pid";
    pid_t grandchild = 0;
    {
        // The shell waits on a grandchild that holds the output pipes open for ever.
        ChildProcess child{"/bin/sh", {.args = {"-c", R"(sleep 1000 & echo $! > "$0"; wait)", pidFile.string()}}};
        const auto until = std::chrono::steady_clock::now() + ChildProcess::deadline;
        while (readBytes(pidFile).empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        grandchild = std::stoi(readBytes(pidFile));
        ASSERT_TRUE(running(grandchild)) << "the grandchild is not running";
    }

    // SIGKILL takes effect at once, but the state shows it only once the process has died.
    const auto until = std::chrono::steady_clock::now() + ChildProcess::deadline;
    while (running(grandchild) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    EXPECT_FALSE(running(grandchild)) << "the grandchild outlived the harness";
}

// Lowers this process's limit on open files to the descriptors it has open, for as long as it
// lives, so that no pipe can be made.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        const rlimit tight{.rlim_cur = static_cast<rlim_t>(lowestFree), .rlim_max = saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
    ~NoDescriptorsLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

TEST(RunPrograms, SaysWhyARunCouldNotStartRatherThanEndingTheTests)
{
#ifdef RACE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime tells readable memory by writing it to a pipe of its own";
#endif
    std::vector<Outcome> outcomes;
    {
        const NoDescriptorsLeft limit;
        outcomes = runPrograms("/bin/true", {Launch{}, Launch{}});
    }

    ASSERT_EQ(outcomes.size(), 2U);
    for (const Outcome& outcome : outcomes) {
        EXPECT_NE(outcome.launchFailure.find("Too many open files"), std::string::npos) << outcome.launchFailure;
    }
}

}  // namespace
