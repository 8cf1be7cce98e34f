// The fault-injection library preloaded into the test's own process, with FAULT_ZERO_SIZE set:
// what it makes the system report.

#include "descriptor.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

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

}  // namespace
