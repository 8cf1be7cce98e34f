#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <vector>

// Where the child's standard output goes.
enum class Output {
    captured,    // a pipe read by the parent
    closed,      // descriptor 1 is not open at all
    full,        // /dev/full, where every write fails
    brokenPipe,  // a pipe whose reading end is already closed
    // A pipe read by the parent, as small as a pipe can be and non-blocking on the child's
    // side, as another program sharing it may have left it: a write soon finds it full.
    nonBlocking,
    // The same of a stream socket and of a pseudo-terminal in raw mode, whose master the parent
    // reads.
    nonBlockingSocket,
    nonBlockingTerminal,
    given,  // Launch::givenOutput, as the test opened it
};

// How long the harness waits for a child, unless its launch says otherwise.
inline constexpr std::chrono::milliseconds defaultDeadline{10'000};

// As little stack as cat needs with an empty environment, on which the fixtures run the program.
inline constexpr std::size_t smallStack = std::size_t{16} << 10U;

struct Launch {
    std::vector<std::string> args;
    std::filesystem::path workingDir = std::filesystem::current_path();
    Output output = Output::captured;
    // For Output::given: a descriptor of the test's, which stays the test's to close.
    int givenOutput = -1;
    // When run by root, the child drops to the unprivileged user "nobody" first, so that file
    // permissions mean what they mean to an ordinary user.
    bool unprivileged = false;
    // Added to the child's environment, as NAME=value, over any variable of the same name.
    std::vector<std::string> environment{};
    // Whether the child gets only the variables above, and none of the parent's, whose size
    // would otherwise count against a stack limit.
    bool bareEnvironment = false;
    // The most address space the child may map, in bytes; 0 for no limit.
    std::size_t addressSpaceLimit = 0;
    // The most stack the child may use, in bytes, its arguments and environment included; 0 for
    // the parent's limit.
    std::size_t stackLimit = 0;
    // The largest file the child may write, in bytes; 0 for no limit.
    std::size_t fileSizeLimit = 0;
    // How long the parent pauses after each read of the child's output, as a slow reader does.
    std::chrono::milliseconds readerPause{0};
    // How long each wait for the child may take before the harness gives up on it.
    std::chrono::milliseconds deadline = defaultDeadline;
};

struct Outcome {
    std::string out;
    std::string err;
    int exitStatus = -1;  // -1 unless the child exited normally
    int signal = 0;       // the signal that ended the child, if one did
    bool timedOut = false;
    // More output than ChildProcess::mostOutputKept came: the group was ended, and the rest lost.
    bool outputTooLong = false;
    // Why the harness could not run the program at all, as when fork fails; empty if it ran.
    std::string launchFailure;
};

// A program run as a child process, in a process group of its own, with its standard input,
// output and error on pipes and no other descriptor of the test's. Every wait gives up after
// the launch's deadline, so a child that never ends fails its test rather than hanging the
// suite; the whole group is killed then, once the child has ended, and when the object goes
// away, so that nothing the program started outlives the test. Output past mostOutputKept, on
// standard output and error together, ends the group too, so that no child fills the test's
// memory.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const Launch& launch);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Writes text to the child's standard input; false if the child did not take it all before
    // the deadline, or stopped reading.
    [[nodiscard]] bool writeInput(std::string_view text);
    void closeInput();

    // Waits until the child has read everything written to its standard input so far; false on
    // the deadline, or if the pipe cannot be asked.
    bool awaitInputTaken();

    // Collects output until standard output so far ends with text; false on the deadline.
    bool awaitOutputEnding(std::string_view text);

    // Collects the rest of the output and waits for the child to end, with its standard input
    // left as it is.
    Outcome awaitExit();

    // Closes standard input, then awaits the child's end.
    Outcome finish();

    // Far more than the longest transcript a test expects, and far less than the machine has.
    static constexpr std::size_t mostOutputKept = std::size_t{64} << 20U;

private:
    // Reads whatever is ready on the output pipes, waiting at most until `until`; false once
    // both have ended or the time is up.
    bool pump(std::chrono::steady_clock::time_point until);
    static void closeFd(int& fd);
    void endGroup() const;
    // Waits until the child has ended, at most until `until`, and leaves it to be reaped; false
    // on the deadline.
    bool awaitEnd(std::chrono::steady_clock::time_point until, siginfo_t& ended) const;

    pid_t pid = -1;  // the child, and its process group; -1 once it has been reaped
    int inputFd = -1;
    int outFd = -1;
    int errFd = -1;
    std::chrono::milliseconds readerPause;
    std::chrono::milliseconds deadline;
    Outcome outcome;
};

// Runs the program to its end with nothing on standard input.
Outcome runProgram(const std::filesystem::path& program, const Launch& launch);

// Runs the program once for each launch, as many at a time as there are processors this process
// may run on, and gives the outcomes in the order of the launches; a run the harness could not
// start says why in its launchFailure.
std::vector<Outcome> runPrograms(const std::filesystem::path& program, const std::vector<Launch>& launches);
