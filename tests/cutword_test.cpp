// Run with the fault-injection library preloaded and FAULT_EIO_AFTER=14, so that every read of
// this process fails once 14 bytes have been read: in the middle of the second word below.

#include "horserace.h"

#include "stdoutcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

TEST(HorseRaceReadFailure, NeitherAnnouncesNorKeepsTheWordItCuts)
{
    const TempDir dir;
    HorseRace race{dir.write("results.txt", "Molasses\nTurtlePower\n").string()};
    bool first = false;
    bool second = true;

    const std::string announced = outputOf([&] {
        first = race.runRace();
        second = race.runRace();
    });

    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(announced, "Winner: Molasses\n");
    EXPECT_EQ(race.getState(), "Molasses");
    EXPECT_EQ(race.failure(), std::make_error_code(std::errc::io_error));
}

}  // namespace
