/*
 * Turns the guard's reasons into standard error codes, so that they travel in the same type as an
 * errno. guardError pairs a reason's number with the one category object, and the code's message
 * call comes back to that category for the text.
 */
#include "guarderror.h"

#include <string>

namespace {

class GuardCategory final : public std::error_category {
public:
    [[nodiscard]] const char* name() const noexcept override { return "guard"; }

    [[nodiscard]] std::string message(int condition) const override
    {
        // There is no default case, so a compiler that checks switches over enumerations can point
        // out a reason added without a message.
        switch (static_cast<GuardError>(condition)) {
        case GuardError::noSysfs:
            return "No block devices in sysfs";
        case GuardError::untold:
            return "A device beneath is not named";
        case GuardError::endlessAttribute:
            return "A sysfs attribute is too long";
        case GuardError::notAnAttribute:
            return "A sysfs attribute is not a file";
        case GuardError::lostLoopFile:
            return "The file behind a loop device cannot be found";
        case GuardError::unlistedBtrfs:
            return "The devices of a btrfs cannot be listed";
        case GuardError::unreadableMountTable:
            return "The mount table cannot be read";
        case GuardError::notSysfs:
            return "What is read as sysfs is not sysfs";
        case GuardError::coveredSysfs:
            return "A part of sysfs is covered by another mount";
        case GuardError::unshownDevice:
            return "A device sysfs lists is not shown in full";
        case GuardError::otherDevice:
            return "sysfs shows another device than the one asked";
        case GuardError::unconfinedWalk:
            return "This kernel cannot resolve a path within one mount";
        case GuardError::foreignMountTable:
            return "The mount table is not proc's";
        case GuardError::tooManyLayers:
            return "Too many layers of devices";
        case GuardError::unexplained:
            return "A question failed without a reason";
        }
        // Reached by a number that is no enumerator, such as 0 or 16.
        return "Unknown guard error";
    }
};

}  // namespace

std::error_code guardError(GuardError error)
{
    // An error_code holds a pointer to its category, and categories compare by address, so a
    // single object has to serve every call.
    static const GuardCategory category;
    return {static_cast<int>(error), category};
}
