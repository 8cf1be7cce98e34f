#pragma once

#include <string>

// Plays every race in the results file with the house's bettors and returns the exit status:
// 0 when the file was read to its end and the whole transcript written, 1 otherwise, after one
// line on standard error saying what failed.
int runRaces(const std::string& fileName);
