// Runs over layers whose sysfs someone covered, in a mount namespace of their own: as root, and
// as a user with no privilege at all, in a user namespace of that user's own. Each run whose
// sides must be followed through the cover cannot be told, and leaves every image and file
// system as it was.

#include "layeredrun.h"
#include "needs.h"
#include "programs.h"
#include "raceprogram.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What the run plays over, laid out by root before the cover is made.
enum class Layout {
    // An ext4 in img on loop device $E, mounted at m and holding f; other.img on $O.
    ext4,
    // An ext4 in the first partition of disk.img, on loop device $D, mounted at m and holding f;
    // other.img on $O.
    partition,
    // A btrfs in b.img on $B, mounted at m and holding f, and another in c.img on $C, whose ids
    // are $FSID_B and $FSID_C.
    twoBtrfs,
    // A btrfs sprouted from the seed in seed.img on $S onto sprout.img on $T, mounted at m and
    // holding f; other.img on $O.
    seeded,
};

struct CoverCase : tables::Described {
    Layout layout;
    // Run by bash in a mount namespace of its own, made for the run alone, as the user running
    // it, before the program; its own standard output goes nowhere. Empty to cover nothing.
    std::string cover;
    std::string output;
    // The output a user with no privilege gives, who may not open a loop device; empty for the
    // same.
    std::string outputAsNobody;
    // The shell's words for the layer the message names, where it names one.
    std::string layer;
    // Why the run cannot tell; empty where it is refused as the results' own output.
    std::string reason;
    // Whether the cover mounts a sysfs, which takes a network namespace of its own: the kernel
    // mounts no second one of the same over the first.
    bool ownNetwork = false;
};

// Who makes the cover and runs the program.
enum class Runner { root, nobody };

void PrintTo(Runner who, std::ostream* os)
{
    *os << (who == Runner::root ? "as root" : "as nobody");
}

class RaceProgramCovers : public testing::TestWithParam<std::tuple<CoverCase, Runner>> {};

std::string layoutScript(Layout layout)
{
    const std::string other = "truncate -s 1M other.img\nattach O other.img\n";
    switch (layout) {
    case Layout::ext4:
        return other + "truncate -s 2M img\next4_loop E img\nmkdir m\nmount_on \"$E\" m\n";
    case Layout::partition:
        return other + "attach D disk.img\nadd_partitions \"$D\"\nmkfs.ext4 -q -F -O ^has_journal \"$D\"p1\n" +
               "mkdir m\nmount_on \"$D\"p1 m\n";
    case Layout::twoBtrfs:
        return R"script(btrfs_loop B b.img
btrfs_loop C c.img
mkdir m mc
mount_on "$B" m
mount_on "$C" mc
FSID_B=$(btrfs inspect-internal dump-super b.img | sed -n 's/^fsid[[:space:]]*//p')
FSID_C=$(btrfs inspect-internal dump-super c.img | sed -n 's/^fsid[[:space:]]*//p')
)script";
    case Layout::seeded:
        return other + "mkdir m\nseeded_btrfs m\n";
    }
    return "";
}

// What the layout's images hold after the run, and whether their file systems are whole, checked
// once the namespace the run had, which held them mounted too, has let go of them.
std::string checkScript(Layout layout)
{
    switch (layout) {
    case Layout::ext4:
        return "undo_newest\nawait_closed \"/sys/fs/ext4/${E##*/}\"\ncheck check.txt e2fsck -fn img\n"
               "grep -qa 'Winner: ' img && echo written > written.txt\n";
    case Layout::partition:
        return "undo_newest\nawait_closed \"/sys/fs/ext4/${D##*/}p1\"\ncheck check.txt e2fsck -fn \"$D\"p1\n"
               "grep -qa 'Winner: ' disk.img && echo written > written.txt\n";
    case Layout::twoBtrfs:
        return "undo_newest\nundo_newest\nawait_closed \"/sys/fs/btrfs/$FSID_B\"\n"
               "check check.txt btrfs check --readonly b.img\n"
               "grep -qa 'Winner: ' b.img && echo written > written.txt\n";
    // The seed is a btrfs of its own, and the one the transcript would have landed in.
    case Layout::seeded:
        return "sprout=$(btrfs inspect-internal dump-super sprout.img | sed -n 's/^fsid[[:space:]]*//p')\n"
               "undo_newest\nawait_closed \"/sys/fs/btrfs/$sprout\"\n"
               "check check.txt btrfs check --readonly seed.img\n"
               "grep -qa 'Winner: ' seed.img sprout.img && echo written > written.txt\n";
    }
    return "";
}

std::vector<Program> layoutPrograms(Layout layout)
{
    switch (layout) {
    case Layout::ext4:
        return {programs::losetup, programs::mkfsExt4, programs::e2fsck};
    case Layout::partition:
        return {programs::losetup, programs::partx, programs::mkfsExt4, programs::e2fsck};
    case Layout::twoBtrfs:
        return {programs::losetup, programs::mkfsBtrfs, programs::btrfs};
    case Layout::seeded:
        return {programs::losetup, programs::mkfsBtrfs, programs::btrfs, programs::btrfstune};
    }
    return {};
}

// Why a user with no privilege cannot make a cover of their own here, or empty if they can.
std::string whyNoNamespaceOfTheirOwn(const TempDir& dir, bool ownNetwork)
{
    if (const std::string why = whyNotInstalled({programs::runuser, programs::unshare}); !why.empty()) {
        return why;
    }
    if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
        return why;
    }
    const std::string flags = ownNetwork ? "-Urmn" : "-Urm";
    const Outcome tried = runProgram(
        "/bin/bash", {.args = {"-c", "exec runuser -u nobody -- unshare " + flags + " mount -t tmpfs none /mnt"}});
    return tried.exitStatus == 0 ? "" : "this kernel gives nobody no mount namespace of their own: " + tried.err;
}

TEST_P(RaceProgramCovers, CannotTellThroughACoverAndLeaveEveryImageAsItWas)
{
    const auto& [c, who] = GetParam();
    if (const std::string why = whyNoLayout(layoutPrograms(c.layout)); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const bool asNobody = who == Runner::nobody;
    if (asNobody) {
        if (const std::string why = whyNoNamespaceOfTheirOwn(dir, c.ownNetwork); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    dir.write("disk.img",
              diskImage(std::size_t{2} << 20U, std::size_t{1} << 20U, std::size_t{3} << 19U, std::size_t{1} << 19U));
    // The cover's own output goes nowhere, since standard output is what the run is given.
    dir.write("cover.sh", "exec 3>&1 > /dev/null\nset -eu\n" + c.cover + "\nexec \"$@\" >&3 3>&-\n");
    // A copy of the program that user may run, wherever the build lies.
    const std::string runner = asNobody ? std::string{"runuser -u nobody -- unshare "} +
                                              (c.ownNetwork ? "-Urmn" : "-Urm") + " bash cover.sh ./race"
                                        : std::string{"unshare --mount --propagation private"} +
                                              (c.ownNetwork ? " --net" : "") + R"( bash cover.sh "$0")";
    const std::string output = asNobody && !c.outputAsNobody.empty() ? c.outputAsNobody : c.output;
    const std::string script = "set -eu\nsource \"$FIXTURE\"\n" + layoutScript(c.layout) +
                               R"script(printf %s "$SEVEN" > m/f
export E D O B C S T FSID_B FSID_C
chmod 755 .
cp "$0" race
chmod 755 race
chown nobody img disk.img b.img seed.img 2> /dev/null || true
)script" + runLine("m/f", output, "", "exec " + runner, c.layer) +
                               checkScript(c.layout) + "exit 0\n";

    const Outcome outcome = runWithPrivateMounts(
        script, dir, {"SEVEN=" + fileSystemResults(), "E=", "D=", "O=", "B=", "C=", "S=", "T=", "FSID_B=", "FSID_C="},
        std::size_t{300} << 20U);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    expectRefused(layeredRun(dir), "m/f", c.reason);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "written.txt")) << "the transcript landed in an image";
    expectCheckedClean(dir, "check.txt");
}

// Each of /sys/dev/block's entries linked to where it leads, in a tmpfs over it, but the one
// given, which leads where the other given does; $1 and $2 are the two devices' nodes.
const std::string swapScript = R"script(swap() {
    local entry
    declare -A leads
    for entry in /sys/dev/block/*; do
        leads[${entry##*/}]=$(readlink -f "$entry")
    done
    mount -t tmpfs cover /sys/dev/block
    for entry in "${!leads[@]}"; do
        ln -s "${leads[$entry]}" "/sys/dev/block/$entry"
    done
    ln -sfn "${leads[$(stat -Lc %Hr:%Lr "$2")]}" "/sys/dev/block/$(stat -Lc %Hr:%Lr "$1")"
}
)script";

const std::string covered = "A part of sysfs is covered by another mount";

// The directory of the device at the node given, where its entry in /sys/dev/block leads.
std::string directoryOf(const std::string& node)
{
    return R"("$(readlink -f "/sys/dev/block/$(stat -Lc %Hr:%Lr )" + node + R"x()")")x";
}

INSTANTIATE_TEST_SUITE_P(
    AsRootAndAsNobody, RaceProgramCovers,
    testing::Combine(
        testing::Values(
            CoverCase{{"an ext4 in an image, nothing covered"}, Layout::ext4, "", "1<> img", "", "", ""},
            CoverCase{{"an ext4 in an image, its loop device's link swapped in a tmpfs over /sys/dev/block"},
                      Layout::ext4,
                      swapScript + R"(swap "$E" "$O")",
                      "1<> img",
                      "",
                      R"(device $(numbers "$E"))",
                      covered},
            CoverCase{{"an ext4 in an image, the link swapped in a second sysfs mounted over /sys"},
                      Layout::ext4,
                      swapScript + "mount -t sysfs sysfs /sys\n" + R"(swap "$E" "$O")",
                      "1<> img",
                      "",
                      R"(device $(numbers "$E"))",
                      covered,
                      true},
            CoverCase{{"an ext4 in an image, every loop device's directory hidden by an empty tmpfs"},
                      Layout::ext4,
                      "mount -t tmpfs cover /sys/devices/virtual/block",
                      "1<> img",
                      "",
                      R"(device $(numbers "$E"))",
                      covered},
            CoverCase{{"an ext4 in a partition, writing to its disk, nothing covered"},
                      Layout::partition,
                      "",
                      R"(1<> "$D")",
                      "1<> disk.img",
                      "",
                      ""},
            CoverCase{{"an ext4 in a partition, writing to its disk, the partition's directory hidden"},
                      Layout::partition,
                      "mount -t tmpfs cover " + directoryOf(R"("$D"p1)"),
                      R"(1<> "$D")",
                      "1<> disk.img",
                      R"(device $(numbers "$D"p1))",
                      covered},
            CoverCase{{"an ext4 in a partition, writing to its disk, the disk's directory hidden"},
                      Layout::partition,
                      "mount -t tmpfs cover " + directoryOf(R"("$D")"),
                      R"(1<> "$D")",
                      "1<> disk.img",
                      R"(device $(numbers "$D"p1))",
                      covered},
            CoverCase{{"a btrfs, nothing covered"}, Layout::twoBtrfs, "", "1<> b.img", "", "", ""},
            CoverCase{{"a btrfs whose folder in sysfs is covered by one whose devices are another btrfs's"},
                      Layout::twoBtrfs,
                      R"(mount -t tmpfs cover "/sys/fs/btrfs/$FSID_B"
ln -s "/sys/fs/btrfs/$FSID_C/devices" "/sys/fs/btrfs/$FSID_B/devices")",
                      "1<> b.img",
                      "",
                      "",
                      covered},
            CoverCase{{"a btrfs sprouted from a seed, writing to the seed's image, nothing covered"},
                      Layout::seeded,
                      "",
                      "1<> seed.img",
                      "",
                      "",
                      ""},
            CoverCase{{"a btrfs sprouted from a seed, writing to the seed's image, the seed's link swapped"},
                      Layout::seeded,
                      swapScript + R"(swap "$S" "$O")",
                      "1<> seed.img",
                      "",
                      // The run asks the seed and the sprout in no order of its own.
                      R"(device $(numbers "$S")
device $(numbers "$T"))",
                      covered}),
        testing::Values(Runner::root, Runner::nobody)));

}  // namespace
