#include "testguard.h"

#include "attachedloops.h"
#include "outputcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Says one thing a test left, or could not be looked for.
using Report = std::function<void(const std::string&)>;

// The directories of this build's tests, told apart from those of other builds that share the
// temporary directory, and from TempDir's.
const std::string prefix = "race-test-" RACE_BUILD_TAG "-";

// How long a loop device that its test asked to detach, while another process held it open, is
// waited for, and how long one the guard detaches.
constexpr std::chrono::seconds detachWait{5};

// The identities of the files in directory, and beneath it.
std::vector<std::pair<dev_t, ino_t>> filesIn(const fs::path& directory, const Report& report)
{
    std::vector<std::pair<dev_t, ino_t>> files;
    std::error_code unlisted;
    for (fs::recursive_directory_iterator entry{directory, unlisted}, end; !unlisted && entry != end;
         entry.increment(unlisted)) {
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) == 0) {
            files.emplace_back(info.st_dev, info.st_ino);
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
    const std::vector<std::pair<dev_t, ino_t>> files = filesIn(directory, report);
    std::string unlisted;
    const std::vector<AttachedLoop> loops = attachedLoops(unlisted);
    if (!unlisted.empty()) {
        report("cannot list /sys/block for the loop devices a test left: " + unlisted);
    }
    std::vector<AttachedLoop> over;
    const auto isOurs = [&over](dev_t device) {
        return std::any_of(over.begin(), over.end(),
                           [device](const AttachedLoop& loop) { return loop.device == device; });
    };
    const std::string inDirectory = directory.string() + "/";
    for (bool grew = true; grew;) {
        grew = false;
        for (const AttachedLoop& loop : loops) {
            const bool overAFile = loop.overDevice == 0;
            const bool overOurFile = overAFile && (std::find(files.begin(), files.end(),
                                                             std::pair{loop.fileSystem, loop.inode}) != files.end() ||
                                                   loop.backingName.starts_with(inDirectory));
            if (!isOurs(loop.device) &&
                (overOurFile || (!overAFile && isOurs(loop.overDevice)) || (overAFile && isOurs(loop.fileSystem)))) {
                over.push_back(loop);
                grew = true;
            }
        }
    }
    return over;
}

// Detaches the loop devices left over what directory holds, and removes it, saying what was
// left there. A loop device that its test detached while another process held it open lets go
// of its file only when that process closes it: those are waited for, a while, where the test
// has only just ended.
void undoWhatIsLeft(const fs::path& directory, const Report& report, std::chrono::seconds wait)
{
    std::vector<AttachedLoop> attached = loopsOver(directory, report);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::any_of(attached.begin(), attached.end(), [](const AttachedLoop& loop) { return loop.detachPending; }) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
        attached = loopsOver(directory, [](const std::string&) {});
    }
    for (auto loop = attached.rbegin(); loop != attached.rend(); ++loop) {
        report("left /dev/" + loop->name + " attached over what " + directory.string() + " holds");
        if (const std::string why = detachLoop(*loop); !why.empty()) {
            report("could not detach /dev/" + loop->name + ": " + why);
        } else if (!awaitDetached(*loop, detachWait)) {
            report("could not detach /dev/" + loop->name + ": it is still attached");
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
        std::string pattern = (fs::temp_directory_path() / prefix).string() + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "no temporary directory for the test: " << std::strerror(errno);
            return;
        }
        // Reached by the user the tests drop to, as the temporary directory itself is.
        ::chmod(pattern.c_str(), 0755);
        own = pattern;
        ::setenv("TMPDIR", own.c_str(), 1);
        errors.emplace(STDERR_FILENO);
    }

    void OnTestEnd(const testing::TestInfo& /*test*/) override
    {
        if (outer) {
            ::setenv("TMPDIR", outer->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (errors) {
            const std::string written = errors->take();
            errors.reset();
            if (!written.empty()) {
                ADD_FAILURE() << "the test wrote to standard error, which it asserts nothing of:\n" << written;
            }
        }
        if (own.empty()) {
            return;
        }
        undoWhatIsLeft(
            own, [](const std::string& left) { ADD_FAILURE() << "the test " << left; }, detachWait);
        own.clear();
    }

    std::optional<std::string> outer;
    fs::path own;
    // What the test writes to standard error, which a test captures itself where it asserts it.
    std::optional<OutputCapture> errors;
};

// The process a directory of this build's guard was made for.
std::optional<pid_t> madeFor(const std::string& name)
{
    if (!name.starts_with(prefix)) {
        return std::nullopt;
    }
    const std::string_view rest = std::string_view{name}.substr(prefix.size());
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

bool sweepKilledTests()
{
    bool clean = true;
    std::error_code unlisted;
    for (const fs::directory_entry& entry : fs::directory_iterator{fs::temp_directory_path(), unlisted}) {
        const std::optional<pid_t> process = madeFor(entry.path().filename().string());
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
