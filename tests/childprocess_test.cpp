// The harness that runs programs for the tests: what it promises them.

#include "childprocess.h"

#include "descriptor.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iterator>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// 16 KiB, written out: a smallStack raised by mistake would pass a test that asks for itself.
TEST(ChildProcess, GivesTheChildTheSmallStackTheFixturesRunOn)
{
    const Outcome outcome =
        runProgram("/bin/sh", {.args = {"-c", "ulimit -s"}, .bareEnvironment = true, .stackLimit = smallStack});

    EXPECT_EQ(outcome.out, "16\n");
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
    const auto until = std::chrono::steady_clock::now() + defaultDeadline;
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
    ASSERT_TRUE(child.writeInput("Molasses\n"));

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

// Waits until the process is gone, at most for the harness's deadline.
bool awaitGone(pid_t process)
{
    // SIGKILL takes effect at once, but the state shows it only once the process has died.
    const auto until = std::chrono::steady_clock::now() + defaultDeadline;
    while (running(process) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return !running(process);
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
        const auto until = std::chrono::steady_clock::now() + defaultDeadline;
        while (readBytes(pidFile).empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        grandchild = std::stoi(readBytes(pidFile));
        ASSERT_TRUE(running(grandchild)) << "the grandchild is not running";
    }

    EXPECT_TRUE(awaitGone(grandchild)) << "the grandchild outlived the harness";
}

TEST(ChildProcess, EndsWhatTheProgramLeftRunningWhenItExits)
{
    const Outcome outcome = runProgram("/bin/sh", {.args = {"-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"}});
    ASSERT_EQ(outcome.exitStatus, 0);
    const pid_t grandchild = std::stoi(outcome.out);

    EXPECT_TRUE(awaitGone(grandchild)) << "the grandchild outlived the harness";
}

// A deadline well above a shell's start, and well under the default.
constexpr std::chrono::milliseconds shortDeadline{500};

TEST(ChildProcess, GivesUpWaitingForAChildThatLetGoOfItsPipesButNeverEnds)
{
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome =
        runProgram("/bin/sh", {.args = {"-c", "exec sleep 30 </dev/null >/dev/null 2>&1"}, .deadline = shortDeadline});

    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, defaultDeadline) << "the launch's deadline was not kept";
}

TEST(ChildProcess, GivesUpWritingToAChildThatNeverReads)
{
    ChildProcess child{"/bin/sh", {.args = {"-c", "exec sleep 30"}, .deadline = shortDeadline}};
    const auto started = std::chrono::steady_clock::now();

    EXPECT_FALSE(child.writeInput(std::string(std::size_t{1} << 20U, 'M'))) << "a megabyte fitted in the pipe";

    EXPECT_LT(std::chrono::steady_clock::now() - started, defaultDeadline) << "the launch's deadline was not kept";
}

TEST(ChildProcess, GivesTheChildNoDescriptorOfTheTestsButTheStandardThree)
{
    // Inherited across exec, as a descriptor a test runner leaves open is.
    const Descriptor inherited{::open("/dev/null", O_RDONLY)};
    ASSERT_GT(inherited.get(), STDERR_FILENO);

    const Outcome outcome = runProgram("/bin/sh", {.args = {"-c", "exec ls /proc/self/fd"}});

    EXPECT_EQ(outcome.out, "0\n1\n2\n3\n") << "3 is the directory ls reads";
}

struct FloodCase : tables::Described {
    const char* command;
};

class ChildProcessFlood : public testing::TestWithParam<FloodCase> {};

TEST_P(ChildProcessFlood, EndsAChildWhoseOutputWouldFillTheTestsMemory)
{
    const Outcome outcome = runProgram("/bin/sh", {.args = {"-c", GetParam().command}});

    EXPECT_TRUE(outcome.outputTooLong);
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, SIGKILL);
    const std::size_t kept = outcome.out.size() + outcome.err.size();
    EXPECT_GE(kept, ChildProcess::mostOutputKept);
    EXPECT_LT(kept, 2 * ChildProcess::mostOutputKept);
}

INSTANTIATE_TEST_SUITE_P(Streams, ChildProcessFlood,
                         testing::Values(FloodCase{{"standard output"}, "exec cat /dev/zero"},
                                         FloodCase{{"standard error"}, "exec cat /dev/zero >&2"}));

// Lowers this process's limit on open files to the descriptors it has open and spare more, for
// as long as it lives.
class DescriptorsLimited {
public:
    explicit DescriptorsLimited(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        const rlimit tight{.rlim_cur = static_cast<rlim_t>(lowestFree + spare), .rlim_max = saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &tight);
    }
    DescriptorsLimited(const DescriptorsLimited&) = delete;
    DescriptorsLimited& operator=(const DescriptorsLimited&) = delete;
    ~DescriptorsLimited() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

std::size_t openDescriptors()
{
    const auto entries = std::filesystem::directory_iterator{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(ChildProcess, ClosesThePipesItMadeWhenTheNextCannotBeMade)
{
#ifdef RACE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime tells readable memory by writing it to a pipe of its own";
#endif
    const std::size_t before = openDescriptors();
    {
        const DescriptorsLimited limit{2};
        std::array<int, 2> first{};
        std::array<int, 2> second{};
        ASSERT_EQ(::pipe2(first.data(), O_CLOEXEC), 0) << "no room for one pipe";
        EXPECT_NE(::pipe2(second.data(), O_CLOEXEC), 0) << "room for a second pipe";
        ::close(first[0]);
        ::close(first[1]);

        EXPECT_THROW(ChildProcess("/bin/true", {}), std::system_error);
    }

    EXPECT_EQ(openDescriptors(), before);
}

TEST(RunPrograms, SaysWhyARunCouldNotStartRatherThanEndingTheTests)
{
#ifdef RACE_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime tells readable memory by writing it to a pipe of its own";
#endif
    std::vector<Outcome> outcomes;
    {
        const DescriptorsLimited limit{0};
        outcomes = runPrograms("/bin/true", {Launch{}, Launch{}});
    }

    ASSERT_EQ(outcomes.size(), 2U);
    for (const Outcome& outcome : outcomes) {
        EXPECT_NE(outcome.launchFailure.find("Too many open files"), std::string::npos) << outcome.launchFailure;
    }
}

// Held to one processor for as long as it lives, as taskset or a container may hold a test.
class OneProcessor {
public:
    OneProcessor()
    {
        ::sched_getaffinity(0, sizeof saved, &saved);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        held = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;
    ~OneProcessor() { ::sched_setaffinity(0, sizeof saved, &saved); }

    [[nodiscard]] bool isHeld() const { return held; }

private:
    cpu_set_t saved{};
    bool held = false;
};

// Each run holds a lock for a while: a run beside it would find the lock taken.
TEST(RunPrograms, RunsOneAtATimeWhenHeldToOneProcessor)
{
    const TempDir dir;
    const Launch locking{.args = {"-c", "mkdir lock && sleep 0.2 && rmdir lock"}, .workingDir = dir.path()};
    std::vector<Outcome> outcomes;
    {
        const OneProcessor one;
        ASSERT_TRUE(one.isHeld());
        outcomes = runPrograms("/bin/sh", {locking, locking, locking});
    }

    ASSERT_EQ(outcomes.size(), 3U);
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    }
}

}  // namespace
