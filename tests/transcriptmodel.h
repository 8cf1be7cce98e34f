#pragma once

#include <string>
#include <string_view>

// The transcript the race program must write for a results file, worked out from the rules
// alone and without any of the program's code: the tests and the fuzz target check the program
// against it.
std::string expectedTranscript(std::string_view results);
