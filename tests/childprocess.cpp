#include "childprocess.h"

#include "descriptor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Both ends of a pipe, closed unless let go, so that a launch that fails part-way leaks none.
struct Pipe {
    Descriptor reading;
    Descriptor writing;
};

[[noreturn]] void throwSystemError(const char* what)
{
    throw std::system_error{errno, std::generic_category(), what};
}

Pipe makePipe()
{
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throwSystemError("pipe2");
    }
    return Pipe{Descriptor{ends[0]}, Descriptor{ends[1]}};
}

void makeNonBlocking(int descriptor)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        throwSystemError("fcntl");
    }
}

// A stream socket whose child's end is non-blocking and sends through a buffer of 16 KiB, which
// a long line fills.
Pipe makeNonBlockingSocket()
{
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        throwSystemError("socketpair");
    }
    Pipe socket{Descriptor{ends[0]}, Descriptor{ends[1]}};
    const int buffer = 16 << 10;
    if (::setsockopt(socket.writing.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer) != 0) {
        throwSystemError("setsockopt");
    }
    makeNonBlocking(socket.writing.get());
    return socket;
}

// A pseudo-terminal whose master the parent reads and whose slave, raw so that it passes bytes
// as they are and non-blocking, the child writes.
Pipe makeNonBlockingTerminal()
{
    Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (master.get() < 0 || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        throwSystemError("posix_openpt");
    }
    std::array<char, 64> name{};
    if (::ptsname_r(master.get(), name.data(), name.size()) != 0) {
        throwSystemError("ptsname_r");
    }
    Descriptor slave{::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    termios raw{};
    if (slave.get() < 0 || ::tcgetattr(slave.get(), &raw) != 0) {
        throwSystemError("open the terminal's slave");
    }
    ::cfmakeraw(&raw);
    if (::tcsetattr(slave.get(), TCSANOW, &raw) != 0) {
        throwSystemError("tcsetattr");
    }
    makeNonBlocking(slave.get());
    return Pipe{std::move(master), std::move(slave)};
}

// A pipe as small as a pipe can be, whose child's end is non-blocking.
Pipe makeNonBlockingPipe()
{
    Pipe pipe = makePipe();
    // The kernel rounds the size up to its smallest, one page.
    if (::fcntl(pipe.writing.get(), F_SETPIPE_SZ, 1) < 0) {
        throwSystemError("F_SETPIPE_SZ");
    }
    makeNonBlocking(pipe.writing.get());
    return pipe;
}

Pipe makeOutput(Output output)
{
    if (output == Output::nonBlocking) {
        return makeNonBlockingPipe();
    }
    if (output == Output::nonBlockingSocket) {
        return makeNonBlockingSocket();
    }
    if (output == Output::nonBlockingTerminal) {
        return makeNonBlockingTerminal();
    }
    return makePipe();
}

// Waits until descriptor can take more, at most until `until`.
bool awaitWritable(int descriptor, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd target{descriptor, POLLOUT, 0};
        const int ready = ::poll(&target, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The child cannot become the program: says so on its standard error and exits with the
// status a shell uses for a command it could not run.
[[noreturn]] void fail(const char* what)
{
    (void)!::write(STDERR_FILENO, what, std::strlen(what));
    (void)!::write(STDERR_FILENO, "\n", 1);
    ::_exit(127);
}

// The parent's environment, unless the launch asks for a bare one, with the launch's variables
// put over it, as NAME=value entries.
std::vector<std::string> childEnvironment(const Launch& launch)
{
    const std::vector<std::string>& changes = launch.environment;
    std::vector<std::string> entries;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** entry = environ; !launch.bareEnvironment && *entry != nullptr; ++entry) {
        const std::string existing{*entry};
        const bool replaced = std::any_of(changes.begin(), changes.end(),
                                          [&](const std::string& c) { return name(c) == name(existing); });
        if (!replaced) {
            entries.push_back(existing);
        }
    }
    entries.insert(entries.end(), changes.begin(), changes.end());
    return entries;
}

std::vector<char*> pointersTo(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// What the child needs that must be made before the fork, where allocating is still safe.
struct Prepared {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* workingDir;
    uid_t nobodyUid;
    gid_t nobodyGid;
};

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void becomeProgram(const Launch& launch, const Prepared& prepared, int inputFd, int outFd, int errFd)
{
    const Output output = launch.output;
    // A process group of its own, so that whatever the program starts ends with it.
    if (::setpgid(0, 0) != 0) {
        fail("child: setpgid");
    }
    if (::dup2(errFd, STDERR_FILENO) < 0 || ::dup2(inputFd, STDIN_FILENO) < 0) {
        fail("child: dup2");
    }
    if (output == Output::closed) {
        ::close(STDOUT_FILENO);
    } else if (output == Output::full) {
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, STDOUT_FILENO) < 0) {
            fail("child: /dev/full");
        }
        ::close(full);
    } else if (output == Output::given) {
        if (::dup2(launch.givenOutput, STDOUT_FILENO) < 0) {
            fail("child: given output");
        }
    } else if (::dup2(outFd, STDOUT_FILENO) < 0) {
        fail("child: dup2");
    }
    // Only the three standard descriptors, whatever the test runner left open to the test.
    if (::close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
        fail("child: close_range");
    }
    for (const auto& [resource, most] :
         {std::pair{RLIMIT_AS, launch.addressSpaceLimit}, std::pair{RLIMIT_FSIZE, launch.fileSizeLimit},
          std::pair{RLIMIT_STACK, launch.stackLimit}}) {
        const rlimit limit{.rlim_cur = most, .rlim_max = most};
        if (most != 0 && ::setrlimit(resource, &limit) != 0) {
            fail("child: setrlimit");
        }
    }
    // The test runner may ignore SIGPIPE, and an ignored signal stays ignored across exec.
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(prepared.workingDir) != 0) {
        fail("child: chdir");
    }
    if (launch.unprivileged && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(prepared.nobodyGid) != 0 || ::setuid(prepared.nobodyUid) != 0) {
            fail("child: cannot drop to nobody");
        }
    }
    ::execve(prepared.program, prepared.argv, prepared.envp);
    fail("child: exec");
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const Launch& launch)
    : readerPause{launch.readerPause}, deadline{launch.deadline}
{
    const std::string programPath = program.string();
    std::vector<std::string> words{programPath};
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    const std::vector<char*> argv = pointersTo(words);
    std::vector<std::string> variables = childEnvironment(launch);
    const std::vector<char*> envp = pointersTo(variables);
    const std::string workingDir = launch.workingDir.string();

    // Looked up once: getpwnam is not safe in the threads of runPrograms.
    static const std::pair<uid_t, gid_t> nobody = [] {
        const passwd* entry = ::getpwnam("nobody");
        return entry != nullptr ? std::pair{entry->pw_uid, entry->pw_gid} : std::pair<uid_t, gid_t>{65534, 65534};
    }();

    Pipe input = makePipe();
    Pipe out = makeOutput(launch.output);
    Pipe err = makePipe();
    // The reader must be gone before the program starts, or it could write everything first.
    if (launch.output == Output::brokenPipe) {
        out.reading = Descriptor{};
    }
    pid = ::fork();
    if (pid < 0) {
        throwSystemError("fork");
    }
    if (pid == 0) {
        const Prepared prepared{.program = programPath.c_str(),
                                .argv = argv.data(),
                                .envp = envp.data(),
                                .workingDir = workingDir.c_str(),
                                .nobodyUid = nobody.first,
                                .nobodyGid = nobody.second};
        becomeProgram(launch, prepared, input.reading.get(), out.writing.get(), err.writing.get());
    }
    // Asked on both sides, so that the group exists whichever runs first; the child's own call
    // may already have made it, or exec have made the parent's call fail.
    (void)::setpgid(pid, pid);
    // Only the parent's end, so that a write to a child that does not read can give up.
    makeNonBlocking(input.writing.get());
    inputFd = input.writing.release();
    outFd = out.reading.release();
    errFd = err.reading.release();
}

ChildProcess::~ChildProcess()
{
    closeFd(inputFd);
    closeFd(outFd);
    closeFd(errFd);
    if (pid > 0) {
        endGroup();
        siginfo_t ended{};
        if (awaitEnd(std::chrono::steady_clock::now() + deadline, ended)) {
            ::waitpid(pid, nullptr, 0);
        }
    }
}

bool ChildProcess::awaitEnd(std::chrono::steady_clock::time_point until, siginfo_t& ended) const
{
    constexpr std::chrono::milliseconds pause{1};
    for (;;) {
        ended = {};
        // Left a zombie, so that its number still names its group until it is reaped.
        const int asked = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
        if (asked == 0 && ended.si_pid == pid) {
            return true;
        }
        if ((asked != 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

// Only before the child is reaped: until then its number cannot name another group.
void ChildProcess::endGroup() const
{
    ::kill(-pid, SIGKILL);
}

void ChildProcess::closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool ChildProcess::writeInput(std::string_view text)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    // SIGPIPE must not end the test runner if the child has stopped reading.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    bool taken = inputFd >= 0;
    while (taken && !text.empty()) {
        const ssize_t written = ::write(inputFd, text.data(), text.size());
        if (written >= 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (errno != EINTR) {
            taken = errno == EAGAIN && awaitWritable(inputFd, until);
        }
    }
    ::signal(SIGPIPE, previous);
    return taken;
}

void ChildProcess::closeInput()
{
    closeFd(inputFd);
}

bool ChildProcess::awaitInputTaken()
{
    constexpr std::chrono::milliseconds pause{1};
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (int unread = 0; ::ioctl(inputFd, FIONREAD, &unread) == 0; std::this_thread::sleep_for(pause)) {
        if (unread == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return false;
}

bool ChildProcess::pump(std::chrono::steady_clock::time_point until)
{
    std::array<pollfd, 2> fds{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
    if (outFd < 0 && errFd < 0) {
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0) {
        return errno == EINTR;
    }
    if (ready == 0) {
        return false;
    }
    const std::array<std::pair<int*, std::string*>, 2> sinks{{{&outFd, &outcome.out}, {&errFd, &outcome.err}}};
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
        if (got > 0) {
            sinks[i].second->append(chunk.data(), static_cast<std::size_t>(got));
            if (i == 0) {
                std::this_thread::sleep_for(readerPause);
            }
        } else if (got == 0 || errno != EINTR) {
            closeFd(*sinks[i].first);
        }
    }
    if (outcome.out.size() + outcome.err.size() > mostOutputKept) {
        outcome.outputTooLong = true;
        endGroup();
        closeFd(outFd);
        closeFd(errFd);
        return false;
    }
    return true;
}

bool ChildProcess::awaitOutputEnding(std::string_view text)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!outcome.out.ends_with(text)) {
        if (!pump(until)) {
            return false;
        }
    }
    return true;
}

Outcome ChildProcess::finish()
{
    closeInput();
    return awaitExit();
}

Outcome ChildProcess::awaitExit()
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (pump(until)) {
    }
    if (outFd >= 0 || errFd >= 0) {
        outcome.timedOut = true;
        endGroup();
    }
    siginfo_t ended{};
    if (!awaitEnd(until, ended)) {
        outcome.timedOut = true;
        endGroup();
        if (!awaitEnd(std::chrono::steady_clock::now() + deadline, ended)) {
            return outcome;
        }
    }
    // Whatever the child started and left running goes with it, even when the child exited.
    endGroup();
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (ended.si_code == CLD_EXITED) {
        outcome.exitStatus = ended.si_status;
    } else {
        outcome.signal = ended.si_status;
    }
    return outcome;
}

Outcome runProgram(const std::filesystem::path& program, const Launch& launch)
{
    ChildProcess child{program, launch};
    return child.finish();
}

std::vector<Outcome> runPrograms(const std::filesystem::path& program, const std::vector<Launch>& launches)
{
    std::vector<Outcome> outcomes(launches.size());
    std::atomic<std::size_t> next{0};
    const auto runNext = [&] {
        for (std::size_t i = next++; i < launches.size(); i = next++) {
            try {
                outcomes[i] = runProgram(program, launches[i]);
            } catch (const std::exception& error) {
                outcomes[i].launchFailure = error.what();
            }
        }
    };
    // Each child is read by a thread of its own, so that none waits on a full pipe for its turn.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::vector<std::thread> workers;
    for (int n = std::max(1, processors); n > 0; --n) {
        workers.emplace_back(runNext);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return outcomes;
}
