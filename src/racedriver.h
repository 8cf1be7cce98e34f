#pragma once

#include <string_view>

// Plays every race in the results file with the house's bettors and returns the exit status:
// 0 when the file was read to its end and the whole transcript written; otherwise 1, after one
// line on standard error for each thing that failed, which shows the file name as a shell
// word. A results file that is also standard output is refused before the first race, since
// the transcript would feed the results. Running out of memory is reported, never an abort:
// as a failure to read the file while a word is read, as a race that cannot be finished once
// its winner line is out, and as a fixed message when not even the diagnostic can be built.
int runRaces(std::string_view fileName);
