#pragma once

#include "kernel.h"

#include <gtest/gtest.h>

#include <ostream>

// How a failing test shows the kernel's answers it compares: a value as its parts, no entry, or
// the reason of a failure.

void PrintTo(const FileIdentity& file, std::ostream* os);
void PrintTo(const FileStatus& status, std::ostream* os);
// Where it concerns a layer, " about" it; nothing otherwise.
void PrintTo(const Concern& about, std::ostream* os);
void PrintTo(const Range& bytes, std::ostream* os);

namespace beneath {

void PrintTo(const Bottom& bottom, std::ostream* os);
void PrintTo(const DeviceRange& range, std::ostream* os);
void PrintTo(const FileRange& range, std::ostream* os);
void PrintTo(const WholeDevices& whole, std::ostream* os);

}  // namespace beneath

template <typename Value>
void PrintTo(const Answer<Value>& answer, std::ostream* os)
{
    if (const Value* value = answer.value()) {
        testing::internal::UniversalPrint(*value, os);
    } else if (answer.error()) {
        *os << "a failure";
        PrintTo(answer.concern(), os);
        *os << ": " << answer.error().message();
    } else {
        *os << "no entry";
    }
}
