// Run with the fault-injection library preloaded and FAULT_EIO_AFTER set, so that every read of
// this process fails once that many bytes have been read.

#include "horserace.h"

#include "outputcapture.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <system_error>

namespace {

TEST(HorseRaceReadFailure, NeitherAnnouncesNorKeepsTheWordItCuts)
{
    const std::string results = "Molasses\nTurtlePower\n";
    const char* setting = std::getenv("FAULT_EIO_AFTER");
    ASSERT_NE(setting, nullptr) << "run without the read error";
    const std::size_t readBeforeError = std::stoul(setting);
    ASSERT_TRUE(readBeforeError > results.find('\n') + 1 && readBeforeError < results.rfind('\n'))
        << "the read error must fall inside the second word, not after byte " << readBeforeError;
    const TempDir dir;
    HorseRace race{dir.write("results.txt", results).string()};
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
