/*
 * Makes a directory with a unique name, lets a test fill it, and deletes the tree when the object
 * dies. The constructor sets root once, and the other members work from it. Errors in making or
 * writing throw, while one in removal is recorded as a test failure.
 */
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/statvfs.h>
#include <system_error>

namespace {

// Removes directory with all it holds, failing the test where it cannot.
void removeOrFail(const std::filesystem::path& directory)
{
    std::error_code failed;
    // The overload taking an error code is used because this runs in a destructor, where an
    // exception would end the program. A directory already gone is no error.
    std::filesystem::remove_all(directory, failed);
    if (failed) {
        ADD_FAILURE() << "could not remove " << directory << ": " << failed.message();
    }
}

}  // namespace

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "race-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then holds the real name.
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
    // Flushing here brings out a failed open or write, which the stream's destructor would hide.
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
        // A failed query also counts as a reason, so callers never take it for a usable mount.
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
    // A file that cannot be opened reads as empty.
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}
