#pragma once

#include <filesystem>
#include <string>

// What the tests of the built program share: the program, the sources it was built from, the
// words of the bundled race.txt, and whether the program runs under the sanitizers.
inline const std::filesystem::path raceProgram{RACE_PROGRAM};
inline const std::filesystem::path sourceDir{RACE_SOURCE_DIR};
inline const std::string sevenWords =
    "Molasses\nTurtlePower\nRunsLikeACow\nGreasedLightning\nMolasses\nMolasses\nThunder\n";

#ifdef RACE_SANITIZED
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
