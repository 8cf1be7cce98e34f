#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

// An outside program a test runs, and the Debian package that brings it.
struct Program {
    std::string_view name;
    std::string_view package;
};

namespace programs {

inline constexpr Program losetup{"losetup", "mount"};
inline constexpr Program mount{"mount", "mount"};
inline constexpr Program umount{"umount", "mount"};
inline constexpr Program mountpoint{"mountpoint", "util-linux"};
inline constexpr Program partx{"partx", "util-linux"};
inline constexpr Program prlimit{"prlimit", "util-linux"};
inline constexpr Program runuser{"runuser", "util-linux"};
inline constexpr Program unshare{"unshare", "util-linux"};
inline constexpr Program mkfsExt4{"mkfs.ext4", "e2fsprogs"};
inline constexpr Program e2fsck{"e2fsck", "e2fsprogs"};
inline constexpr Program mkfsBtrfs{"mkfs.btrfs", "btrfs-progs"};
inline constexpr Program btrfs{"btrfs", "btrfs-progs"};
inline constexpr Program btrfstune{"btrfstune", "btrfs-progs"};

// Every program above, for the test that holds each to its package.
inline constexpr std::array all{losetup, mount,    umount, mountpoint, partx, prlimit,  runuser,
                                unshare, mkfsExt4, e2fsck, mkfsBtrfs,  btrfs, btrfstune};

}  // namespace programs

// Why a test cannot run the programs it needs, or empty if it can: each is looked for on its
// own in the directories of searchPath, as a shell finds a command, and each missing one is
// named with the package that brings it.
[[nodiscard]] std::string whyNotInstalled(const std::vector<Program>& needed, std::string_view searchPath);

// The same, in this process's PATH, which the programs a test starts search too.
[[nodiscard]] std::string whyNotInstalled(const std::vector<Program>& needed);
