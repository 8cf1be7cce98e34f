#pragma once

#include <system_error>

/// The guard's own reasons for not telling whether the transcript would reach the results,
/// beside the errno of a call that failed.
enum class GuardError {
    noSysfs = 1,           ///< sysfs lists no block devices at all, as where it is not mounted.
    untold,                ///< sysfs names a device beneath another, but not its number.
    endlessAttribute,      ///< A sysfs attribute is longer than any the kernel writes.
    notAnAttribute,        ///< A sysfs attribute is not a file.
    lostLoopFile,          ///< The file behind a loop device is not where its name leads.
    unlistedBtrfs,         ///< sysfs lists fewer devices of a btrfs than the btrfs says it has.
    unreadableMountTable,  ///< The mount table is not a file, or longer than any real one.
    notSysfs,              ///< What is read as sysfs is not of sysfs's type.
    coveredSysfs,          ///< A path of sysfs crosses into a mount over a part of it.
    unshownDevice,      ///< sysfs lists a device, but its directory or an attribute every such device has is missing.
    otherDevice,        ///< sysfs's entry for a device tells another device's number.
    unconfinedWalk,     ///< The kernel cannot resolve a path within one mount, as before Linux 5.6.
    foreignMountTable,  ///< The path to the mount table crosses into a mount over a part of proc.
    tooManyLayers,      ///< Deeper, or more, layers than any real stack of devices has.
    unexplained,        ///< A question failed and gave no reason.
};

/// The error code of one of those reasons, with its message.
[[nodiscard]] std::error_code guardError(GuardError error);

/// why, or GuardError::unexplained where it is empty: a failure always has a reason.
[[nodiscard]] inline std::error_code explained(std::error_code why)
{
    return why ? why : guardError(GuardError::unexplained);
}
