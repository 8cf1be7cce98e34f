#include "tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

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
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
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

std::string readBytes(const std::filesystem::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}
