// The Debian package describes the program the build makes.

#include "raceprogram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

// The version of the newest entry of debian/changelog, whose first line is
// "race (VERSION) DISTRIBUTION; urgency=...".
TEST(DebianPackage, IsOfTheVersionTheBuildGives)
{
    std::ifstream changelog{sourceDir / "debian" / "changelog"};
    std::string newest;
    std::getline(changelog, newest);

    EXPECT_TRUE(newest.starts_with("race (" RACE_VERSION ") ")) << newest;
}

}  // namespace
