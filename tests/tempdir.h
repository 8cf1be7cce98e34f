#pragma once

#include <filesystem>
#include <string>

// A fresh directory under the system's temporary directory, removed with all it holds when
// the object goes away, the test failing where it cannot be. Every test runs with TMPDIR at a
// directory of its own (testguard.h), so this lies in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const;

    // Creates or replaces the file name in this directory and returns its full path.
    std::filesystem::path write(const std::string& name, const std::string& contents) const;

    // Why a device node made here cannot be opened, as on a file system mounted nodev; empty if
    // it can.
    [[nodiscard]] std::string whyNoDeviceNodes() const;

    // Why a program copied here cannot be run, as on a file system mounted noexec; empty if it
    // can.
    [[nodiscard]] std::string whyNoPrograms() const;

private:
    std::filesystem::path root;
};

std::string readBytes(const std::filesystem::path& file);
