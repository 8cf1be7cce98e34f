#pragma once

#include <sys/types.h>

// Gives every test a temporary directory of its own, as TMPDIR, in the one the program was
// given: the test fails where it leaves anything there, or a loop device attached over a file
// it made, or over a loop device that is, or where what it left cannot be listed; what it left
// is removed and detached. The directory is named after the test's process group and process,
// so that what a test killed before its end left can be told from what others make.
void guardEveryTest();

// Undoes what tests of process group that were killed before their end left: the directory of
// each that no longer runs, and the loop devices attached over what it made. Says each on
// standard output; true where there was none.
bool sweepKilledTests(pid_t group);
