#pragma once

#include <filesystem>
#include <string>

// What the tests of the built program share: the program, the sources it was built from, and
// the words of the bundled race.txt.
inline const std::filesystem::path raceProgram{RACE_PROGRAM};
inline const std::filesystem::path sourceDir{RACE_SOURCE_DIR};
inline const std::string sevenWords =
    "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\nMolasses\nMolasses\nThunder\n";
