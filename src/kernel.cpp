#include "kernel.h"

#include <algorithm>
#include <string>

namespace {

std::uint64_t saturatingAdd(std::uint64_t left, std::uint64_t right)
{
    return right > Range::unbounded - left ? Range::unbounded : left + right;
}

class KernelCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "kernel"; }

    [[nodiscard]] std::string message(int condition) const override
    {
        switch (static_cast<KernelError>(condition)) {
        case KernelError::noSysfs:
            return "No block devices in sysfs";
        case KernelError::untold:
            return "A device beneath is not named";
        case KernelError::endlessAttribute:
            return "A sysfs attribute is too long";
        case KernelError::notAnAttribute:
            return "A sysfs attribute is not a file";
        case KernelError::lostLoopFile:
            return "The file behind a loop device cannot be found";
        }
        return "Unknown kernel error";
    }
};

}  // namespace

Range Range::within(const Range& window) const
{
    const std::uint64_t shown = window.end - std::min(window.begin, window.end);
    const std::uint64_t last = std::min(end, shown);
    return {saturatingAdd(window.begin, std::min(begin, last)), saturatingAdd(window.begin, last)};
}

std::error_code kernelError(KernelError error)
{
    static const KernelCategory category;
    return {static_cast<int>(error), category};
}
