#pragma once

#include <iostream>
#include <sstream>
#include <string>

// Sends everything written to std::cout into a string for the lifetime of the object.
class CoutCapture {
public:
    CoutCapture();
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    CoutCapture(CoutCapture&&) = delete;
    CoutCapture& operator=(CoutCapture&&) = delete;
    ~CoutCapture();

    // What was written since the last call, or since the capture began.
    std::string take();

private:
    std::ostringstream buffer;
    std::streambuf* original;
};
