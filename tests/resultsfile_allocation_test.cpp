// Replaces this process's global operator new, so that a test can make every allocation fail.

#include "resultsfile.h"

#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// While set, every allocation through operator new fails.
bool failAllocations = false;

}  // namespace

void* operator new(std::size_t size)
{
    void* memory = failAllocations ? nullptr : std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc{};
    }
    return memory;
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept
{
    std::free(memory);
}

namespace {

// The descriptor the next file opened would get: the lowest one free.
int nextDescriptor()
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    return probe;
}

TEST(ResultsFileAllocation, LeavesNothingOpenWhenTheReadBlockDoesNotFit)
{
    const TempDir dir;
    const std::string path = dir.write("results.txt", "Molasses\n").string();
    const int before = nextDescriptor();
    bool threw = false;

    failAllocations = true;
    try {
        const ResultsFile results{path};
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    failAllocations = false;

    EXPECT_TRUE(threw) << "the read block was made though no allocation could succeed";
    EXPECT_EQ(nextDescriptor(), before) << "the results file was left open";
}

}  // namespace
