#pragma once

// Gives every test a temporary directory of its own, as TMPDIR, in the one the program was
// given: the test fails where it leaves anything there, or a loop device attached over a file
// it made, or over a loop device that is, or where what it left cannot be listed; what it left
// is removed and detached, each loop device only while it is still attached as it was found.
// It fails too where it writes to standard error, which a test that asserts what it writes
// there captures itself.
// The directory is named after the build the test program is of and the test's process, so
// that what a test killed before its end left can be told from what others make, the tests of
// other builds that share the temporary directory among them.
void guardEveryTest();

// Undoes what tests of this build that were killed before their end left: the directory of
// each whose process no longer runs, and the loop devices attached over what it made. Says
// each on standard output; true where there was none.
bool sweepKilledTests();
