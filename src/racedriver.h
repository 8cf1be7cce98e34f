#pragma once

#include "kernel.h"

#include <string_view>

/// Plays every race in the results file with the bettors and returns the exit status.
///
/// kernel is asked whether standard output reaches the results: a results file that is also
/// standard output, or of which that cannot be told, is refused before the first race. Once
/// the races are played, standard output is closed if it was open. The status is 0 when the
/// file was read to its end and the whole transcript written and closed, otherwise 1 after one
/// line on standard error for each failure; running out of memory ends the run with
/// "race: out of memory".
int runRaces(std::string_view fileName, const Kernel& kernel);
