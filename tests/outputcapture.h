#pragma once

#include "descriptor.h"

#include <string>
#include <unistd.h>
#include <utility>

// Sends everything written to a descriptor, standard output unless told otherwise, into a
// private in-memory file for the lifetime of the object, and puts the real file back afterwards.
// gtest reports failures on standard output too: assert on what was captured only once the
// capture is over.
class OutputCapture {
public:
    explicit OutputCapture(int descriptor = STDOUT_FILENO);
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;
    ~OutputCapture();

    // What was written since the last call, or since the capture began. The descriptor is
    // pointed at the capture again, since what ran may have closed it, as a run of the races
    // closes standard output at its end.
    std::string take();

private:
    int target;
    Descriptor capture;
    Descriptor original;
};

// Runs action with standard output captured and returns what it wrote. The capture has ended
// when this returns, so assertions on the result, and gtest's report of a failing one, go to
// the real standard output.
template <typename Action>
std::string outputOf(Action&& action)
{
    OutputCapture capture;
    std::forward<Action>(action)();
    return capture.take();
}
