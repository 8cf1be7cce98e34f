/*
 * Maps byte ranges down through layers of devices without wrapping, and picks the first real error
 * of several.
 */
#include "kernel.h"

#include <algorithm>

namespace {

std::uint64_t saturatingAdd(std::uint64_t left, std::uint64_t right)
{
    // Tested by subtraction, since the sum itself could wrap.
    return right > Range::unbounded - left ? Range::unbounded : left + right;
}

}  // namespace

Range Range::within(const Range& window) const
{
    const std::uint64_t shown = window.end - std::min(window.begin, window.end);
    // For bytes [100, unbounded) in window [1000, 1500), shown and last are 500, giving [1100,
    // 1500).
    const std::uint64_t last = std::min(end, shown);
    return {saturatingAdd(window.begin, std::min(begin, last)), saturatingAdd(window.begin, last)};
}

std::error_code firstFailure(std::initializer_list<std::error_code> reasons)
{
    const auto* failed =
        std::find_if(reasons.begin(), reasons.end(), [](const std::error_code& why) { return bool{why}; });
    return failed != reasons.end() ? *failed : std::error_code{};
}
