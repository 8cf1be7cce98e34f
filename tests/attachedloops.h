#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The tests' own view of the machine's loop devices, apart from the program's code: listed from
// /sys/block, each asked through its node, and detached through a descriptor of that node only
// once it shows it is still attached as it was, so that a test, the guard or a sweep detaches
// nothing that another run of the suite, or another user, attached meanwhile.

// A loop device, as it answered when it was asked.
struct AttachedLoop {
    std::string name;  // as /sys/block and /dev name it, "loop3"
    dev_t device = 0;
    dev_t overDevice = 0;        // the block device it lies over; 0 where it lies over a file
    dev_t fileSystem = 0;        // the file system of the file, or of the node, it lies over
    ino_t inode = 0;             // and that file's inode there
    bool detachPending = false;  // asked to detach while open elsewhere: it goes at the last close
    std::string backingName;     // the name sysfs gives what it lies over

    // Whether other is this very attachment: the same device over the same file or device.
    [[nodiscard]] bool isAttachedAs(const AttachedLoop& other) const;
};

// Every loop device with something attached that this user may ask; where /sys/block cannot be
// listed, unlisted says why.
std::vector<AttachedLoop> attachedLoops(std::string& unlisted);

// What the loop device of that name answers now; none where nothing is attached, or it cannot
// be asked.
std::optional<AttachedLoop> askLoop(const std::string& name);

// Detaches loop where it is still attached as it was; says why it could not, or empty.
std::string detachLoop(const AttachedLoop& loop);

// Waits, at most for wait, until loop is no longer attached as it was, as a detach while another
// process holds the device open leaves it until that process closes it; false if it still is.
bool awaitDetached(const AttachedLoop& loop, std::chrono::milliseconds wait);
