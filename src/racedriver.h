#pragma once

#include <string>

// Plays every race in the results file with the house's bettors and returns the exit status:
// 0 when the file was read to its end and the whole transcript written; otherwise 1, after a
// line on standard error for each of the two that failed, which shows the file name as a
// shell word. Running out of memory for a word counts as failing to read the file.
int runRaces(const std::string& fileName);
