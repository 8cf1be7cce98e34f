// Trees real kernels wrote, as root rows recorded them over the layouts they built
// (tests/recordings_test.cpp), replayed by any user through a tree of their own.

#include "recordedtree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <vector>

namespace {

struct Recording {
    std::filesystem::path file;
};

void PrintTo(const Recording& recording, std::ostream* os)
{
    *os << recording.file.stem().string();
}

std::vector<Recording> recordings()
{
    std::vector<Recording> found;
    for (const std::filesystem::path& file : recordingsIn(RACE_RECORDED_TREES)) {
        found.push_back({file});
    }
    return found;
}

class RecordedTrees : public testing::TestWithParam<Recording> {};

TEST_P(RecordedTrees, AnswerAsTheKernelAnsweredTheRootRowThatRecordedThem)
{
    expectReplayedAsRecorded(readBytes(GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Kept, RecordedTrees, testing::ValuesIn(recordings()));

}  // namespace
