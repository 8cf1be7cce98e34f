#pragma once

#include <string>

// Sends everything written to standard output (descriptor 1) into a private in-memory file for
// the lifetime of the object, and puts the real standard output back afterwards.
class StdoutCapture {
public:
    StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    StdoutCapture(StdoutCapture&&) = delete;
    StdoutCapture& operator=(StdoutCapture&&) = delete;
    ~StdoutCapture();

    // What was written since the last call, or since the capture began.
    std::string take();

private:
    int capture;
    int original;
};
