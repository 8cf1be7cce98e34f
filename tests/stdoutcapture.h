#pragma once

#include <string>
#include <utility>

// Sends everything written to standard output (descriptor 1) into a private in-memory file for
// the lifetime of the object, and puts the real standard output back afterwards. gtest reports
// failures on standard output too: assert on what was captured only once the capture is over.
class StdoutCapture {
public:
    StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture();

    // What was written since the last call, or since the capture began.
    std::string take();

private:
    int capture;
    int original;
};

// Runs action with standard output captured and returns what it wrote. The capture has ended
// when this returns, so assertions on the result, and gtest's report of a failing one, go to
// the real standard output.
template <typename Action>
std::string outputOf(Action&& action)
{
    StdoutCapture capture;
    std::forward<Action>(action)();
    return capture.take();
}
