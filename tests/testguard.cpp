#include "testguard.h"

#include "childprocess.h"
#include "descriptor.h"
#include "linuxreplies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Says one thing a test left, or could not be looked for.
using Report = std::function<void(const std::string&)>;

constexpr std::string_view prefix = "race-test-";

// A loop device in use, and what it answers of what it lies over.
struct AttachedLoop {
    std::string name;
    dev_t device = 0;
    LoopStatus status;
    std::string backingName;  // as sysfs shows it
};

std::string firstLine(const fs::path& file)
{
    std::ifstream in{file};
    std::string line;
    std::getline(in, line);
    return line;
}

// Every loop device that has something attached and that this user may ask, with its own
// answer; one detached meanwhile, as by another user of loop devices, is not among them.
std::vector<AttachedLoop> attachedLoops(const Report& report)
{
    std::vector<AttachedLoop> found;
    std::error_code unlisted;
    for (const fs::directory_entry& entry : fs::directory_iterator{"/sys/block", unlisted}) {
        const std::string name = entry.path().filename().string();
        std::error_code missing;
        if (!name.starts_with("loop") || !fs::exists(entry.path() / "loop", missing)) {
            continue;
        }
        const Answer<dev_t> number = deviceNumberIn(firstLine(entry.path() / "dev"));
        const Descriptor node{::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC)};
        loop_info64 info{};
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        if (!number.hasValue() || node.get() < 0 || ::ioctl(node.get(), LOOP_GET_STATUS64, &info) != 0) {
            continue;
        }
        found.push_back({name, *number.value(), loopStatusOf(info), firstLine(entry.path() / "loop/backing_file")});
    }
    if (unlisted) {
        report("cannot list /sys/block for the loop devices a test left: " + unlisted.message());
    }
    return found;
}

// The identities of the files in directory, and beneath it.
std::vector<FileIdentity> filesIn(const fs::path& directory, const Report& report)
{
    std::vector<FileIdentity> files;
    std::error_code unlisted;
    for (fs::recursive_directory_iterator entry{directory, unlisted}, end; !unlisted && entry != end;
         entry.increment(unlisted)) {
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) == 0) {
            files.push_back(identityOf(info));
        }
    }
    if (unlisted) {
        report("cannot list " + directory.string() + ": " + unlisted.message());
    }
    return files;
}

// The loop devices over a file in directory, or over such a loop device, or over a file of a
// file system on one, as where that file system was mounted in a namespace that is gone; each
// after those it lies over, so that they are detached from the last. A file is known by its
// identity, but for one deleted since, which only the name sysfs shows, under directory, tells.
std::vector<AttachedLoop> loopsOver(const fs::path& directory, const Report& report)
{
    const std::vector<FileIdentity> files = filesIn(directory, report);
    const std::vector<AttachedLoop> loops = attachedLoops(report);
    std::vector<AttachedLoop> over;
    const auto isOurs = [&over](dev_t device) {
        return std::any_of(over.begin(), over.end(),
                           [device](const AttachedLoop& loop) { return loop.device == device; });
    };
    for (bool grew = true; grew;) {
        grew = false;
        for (const AttachedLoop& loop : loops) {
            const LoopStatus& status = loop.status;
            const bool overAFile =
                status.liesOverAFile() && (std::find(files.begin(), files.end(), status.file) != files.end() ||
                                           loop.backingName.starts_with(directory.string() + "/"));
            if (!isOurs(loop.device) &&
                (overAFile || (!status.liesOverAFile() && isOurs(status.device)) || isOurs(status.file.fileSystem))) {
                over.push_back(loop);
                grew = true;
            }
        }
    }
    return over;
}

// Detaches the loop devices left over what directory holds, and removes it, saying what was
// left there. A loop device detached while another process holds it open, as a probe of a new
// device may, lets go of its file only when that process closes it: those still attached are
// waited for, a while, where the test has only just ended.
void undoWhatIsLeft(const fs::path& directory, const Report& report, std::chrono::seconds wait)
{
    std::vector<AttachedLoop> attached = loopsOver(directory, report);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!attached.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        attached = loopsOver(directory, [](const std::string&) {});
    }
    for (auto loop = attached.rbegin(); loop != attached.rend(); ++loop) {
        report("left /dev/" + loop->name + " attached over what " + directory.string() + " holds");
        const Outcome detached =
            runProgram("/bin/bash", {.args = {"-c", R"(exec losetup --detach "/dev/$0")", loop->name}});
        // One cleared by itself once the one above let go of it is detached all the same.
        std::error_code missing;
        if (detached.exitStatus != 0 && fs::exists("/sys/block/" + loop->name + "/loop", missing)) {
            report("could not detach /dev/" + loop->name + ": " + detached.err);
        }
    }
    std::error_code unlisted;
    for (const fs::directory_entry& left : fs::directory_iterator{directory, unlisted}) {
        report("left " + left.path().string() + " behind");
    }
    if (unlisted) {
        report("cannot list " + directory.string() + ": " + unlisted.message());
    }
    std::error_code failed;
    fs::remove_all(directory, failed);
    if (failed) {
        report("could not remove " + directory.string() + ": " + failed.message());
    }
}

class OwnTemporaryDirectory : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override
    {
        const char* const given = std::getenv("TMPDIR");
        outer = given != nullptr ? std::optional<std::string>{given} : std::nullopt;
        std::string pattern = (fs::temp_directory_path() / prefix).string() + std::to_string(::getpgrp()) + "-" +
                              std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary directory for the test: " << std::strerror(errno);
            return;
        }
        // Reached by the user the tests drop to, as the temporary directory itself is.
        ::chmod(pattern.c_str(), 0755);
        own = pattern;
        ::setenv("TMPDIR", own.c_str(), 1);
    }

    void OnTestEnd(const testing::TestInfo& /*test*/) override
    {
        if (outer) {
            ::setenv("TMPDIR", outer->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (own.empty()) {
            return;
        }
        undoWhatIsLeft(
            own, [](const std::string& left) { ADD_FAILURE() << "the test " << left; }, std::chrono::seconds{5});
        own.clear();
    }

    std::optional<std::string> outer;
    fs::path own;
};

// The process a directory of the guard's was made for, where it was made for one of group.
std::optional<pid_t> madeFor(const std::string& name, pid_t group)
{
    const std::string mark = std::string{prefix} + std::to_string(group) + "-";
    if (!name.starts_with(mark)) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view{name}.substr(mark.size());
    pid_t process = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), process);
    return error == std::errc{} && end != rest.data() + rest.size() && *end == '-' ? std::optional{process}
                                                                                   : std::nullopt;
}

}  // namespace

void guardEveryTest()
{
    testing::UnitTest::GetInstance()->listeners().Append(new OwnTemporaryDirectory);
}

bool sweepKilledTests(pid_t group)
{
    bool clean = true;
    std::error_code unlisted;
    for (const fs::directory_entry& entry : fs::directory_iterator{fs::temp_directory_path(), unlisted}) {
        const std::optional<pid_t> process = madeFor(entry.path().filename().string(), group);
        if (!process || ::kill(*process, 0) == 0 || errno != ESRCH) {
            continue;
        }
        std::cout << "a test killed before its end, process " << *process << ", left " << entry.path().string() << "\n";
        undoWhatIsLeft(
            entry.path(), [](const std::string& left) { std::cout << "  it " << left << "\n"; },
            std::chrono::seconds{0});
        clean = false;
    }
    if (unlisted) {
        std::cout << "cannot list " << fs::temp_directory_path().string() << ": " << unlisted.message() << "\n";
        clean = false;
    }
    return clean;
}
