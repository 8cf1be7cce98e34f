#pragma once

#include "kernel.h"

#include <functional>
#include <string>
#include <vector>

// What a loop device with nothing attached answered, asked once, and whether sysfs showed it
// attached right after, as where another user of loop devices took it meanwhile.
struct FreeLoopAnswer {
    Answer<Beneath> answer;
    bool attachedMeanwhile = false;
};

// Why a loop device with nothing attached was not told for the bottom of its stack, or empty
// where it was. Each try asks a free loop device, found anew, all its ways, as ask does, and
// gives their answers in order: an answer other than the bottom where the device was attached
// meanwhile ends the try, and another is made, at most tries in all; any other ends the whole.
std::string whyNotTheBottom(const std::function<std::vector<FreeLoopAnswer>()>& ask, int tries);
