// The fault-injection library preloaded into the test's own process, each test with the
// settings tests/CMakeLists.txt gives it: what it makes the system report.

#include "descriptor.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(FaultInjection, MakesFstatReportNoSizeForARegularFileThatHoldsData)
{
    const TempDir dir;
    const auto file = dir.write("results.txt", "Molasses\n");
    const Descriptor opened{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(opened.get(), 0);
    struct stat info {};

    ASSERT_EQ(::fstat(opened.get(), &info), 0);

    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(std::filesystem::file_size(file), 9U) << "the file holds nothing: the test shows nothing";
}

// Run with FAULT_READ_MAX=1 and FAULT_READ_FILE naming a file of the sources.
TEST(FaultInjection, CutsShortOnlyTheReadsOfTheFileItIsAimedAt)
{
    const char* aimedAt = std::getenv("FAULT_READ_FILE");
    ASSERT_NE(aimedAt, nullptr) << "run without a file to aim at";
    const TempDir dir;
    const auto other = dir.write("other.txt", "Molasses\n");
    std::string bytes(64, '\0');

    const Descriptor target{::open(aimedAt, O_RDONLY | O_CLOEXEC)};
    const Descriptor elsewhere{::open(other.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(target.get(), 0);
    ASSERT_GE(elsewhere.get(), 0);

    EXPECT_EQ(::read(target.get(), bytes.data(), bytes.size()), 1);
    EXPECT_EQ(::read(elsewhere.get(), bytes.data(), bytes.size()), 9);
}

}  // namespace
