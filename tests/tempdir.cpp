#include "tempdir.h"

#include "childprocess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Removes directory with all it holds, failing the test where it cannot.
void removeOrFail(const std::filesystem::path& directory)
{
    std::error_code failed;
    std::filesystem::remove_all(directory, failed);
    if (failed) {
        ADD_FAILURE() << "could not remove " << directory << ": " << failed.message();
    }
}

}  // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "race-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error{errno, std::generic_category(), "mkdtemp"};
    }
    root = pattern;
}

TempDir::~TempDir()
{
    removeOrFail(root);
}

const std::filesystem::path& TempDir::path() const
{
    return root;
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& contents) const
{
    std::filesystem::path file = root / name;
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out << contents;
    if (!out.flush()) {
        throw std::runtime_error{"cannot write " + file.string()};
    }
    return file;
}

namespace {

// Why the mount holding directory has the flag, or empty if it has not.
std::string whyMountedWith(const std::filesystem::path& directory, unsigned long flag, const std::string& why)
{
    struct statvfs mount {};
    if (::statvfs(directory.c_str(), &mount) != 0) {
        return "cannot ask how " + directory.string() + " is mounted";
    }
    return (mount.f_flag & flag) != 0 ? directory.string() + " is on a file system mounted " + why : "";
}

}  // namespace

std::string TempDir::whyNoDeviceNodes() const
{
    return whyMountedWith(root, ST_NODEV, "nodev, where a device node cannot be opened");
}

std::string TempDir::whyNoPrograms() const
{
    return whyMountedWith(root, ST_NOEXEC, "noexec, where a program cannot be run");
}

std::string readBytes(const std::filesystem::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

namespace {

namespace fs = std::filesystem;

// The loop devices attached over a file in directory, as sysfs names their files.
std::vector<std::string> loopDevicesOver(const fs::path& directory)
{
    std::vector<std::string> found;
    std::error_code unlisted;
    for (const fs::directory_entry& device : fs::directory_iterator{"/sys/block", unlisted}) {
        // Read through a sentry, which a read error of a faulted test program fails, not throws.
        std::ifstream file{device.path() / "loop/backing_file"};
        std::string backing;
        std::getline(file, backing);
        if (backing.starts_with(directory.string() + "/")) {
            found.push_back(device.path().filename().string());
        }
    }
    return found;
}

// Gives each test a temporary directory of its own, so that what a test leaves behind is told
// from what the tests that ctest runs beside it make.
class OwnTemporaryDirectory : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override
    {
        const char* const given = std::getenv("TMPDIR");
        outer = given != nullptr ? std::optional<std::string>{given} : std::nullopt;
        std::string pattern = (fs::temp_directory_path() / "race-test-XXXXXX").string();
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
        // A loop device detached while another process still holds it open, as a probe of a
        // new device may, lets go of its file only when that process closes it.
        std::vector<std::string> attached = loopDevicesOver(own);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        while (!attached.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
            attached = loopDevicesOver(own);
        }
        for (const std::string& device : attached) {
            ADD_FAILURE() << "the test left /dev/" << device << " attached over a file in " << own;
            runProgram("/bin/bash", {.args = {"-c", R"(exec losetup --detach "/dev/$0")", device}});
        }
        std::error_code unlisted;
        for (const fs::directory_entry& left : fs::directory_iterator{own, unlisted}) {
            ADD_FAILURE() << "the test left " << left.path() << " behind";
        }
        removeOrFail(own);
        own.clear();
    }

    std::optional<std::string> outer;
    fs::path own;
};

const bool ownTemporaryDirectories = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new OwnTemporaryDirectory);
    return true;
}();

}  // namespace
