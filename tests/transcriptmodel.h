#pragma once

#include <string>
#include <string_view>

// The transcript the race program must write for a results file, worked out from the rules
// alone and without any of the program's code: the tests and the fuzz target check the program
// against it.
std::string expectedTranscript(std::string_view results);

// Where a transcript departs from the expected one: the number of the first line that differs,
// counted from 1, with the expected line beside the actual one, escaped and, if long, shown
// from a little before the first byte that differs; empty if the two are the same.
std::string firstDifference(std::string_view actual, std::string_view expected);
