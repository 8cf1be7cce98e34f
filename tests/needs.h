#pragma once

#include "programs.h"

#include <string>
#include <vector>

// What a test needs of the machine beyond what any user has: each asked once in a test program,
// and why it cannot be had, or empty where it can.

// Why there is no sysfs at /sys, which the suite needs: the test guard finds there the loop
// devices a test leaves, and the program reads it for every layer it follows.
[[nodiscard]] std::string whyNoSysfs();

// Why the tests may not change the machine they run on: RACE_TESTS_HOST_UNTOUCHED is set, as
// the package build sets it, so that building the package attaches no loop device and mounts
// nothing there, even as root.
[[nodiscard]] std::string whyHostUntouched();

// Loop devices: only root may attach and open them, with losetup, and only where one can be
// had, as one cannot in a container without loop-control or a chroot without the nodes; one is
// attached over a file of the test's, and detached again, to see.
[[nodiscard]] std::string whyNoLoopDevices();

// File systems mounted in a private mount namespace, which only root may make, with the
// programs that mount and unmount, and where the machine gives one, as a container may not.
[[nodiscard]] std::string whyNoPrivateMounts();

// Both, for a root row that lays out loop devices and file systems with these programs.
[[nodiscard]] std::string whyNoLayout(const std::vector<Program>& programs);

// A pseudo-terminal: a master, and its slave opened, as without a devpts there is none.
[[nodiscard]] std::string whyNoPseudoTerminals();
