// The root rows that record what the kernel shows the read-back rule of each layout they build
// (tests/recordedtree.h): each replays its own recording, which must answer as the kernel did.
// Where RACE_RECORD_TREES names a directory, each keeps its recording there, as tests/data/trees
// keeps those that any user replays.

#include "layeredrun.h"
#include "needs.h"
#include "programs.h"
#include "raceprogram.h"
#include "recordedtree.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// One row of the table. Its strings are pieces of a bash script that the test joins, not values it
// reads itself, so a variable such as "$U" in results is expanded by the shell, after the layout
// has set it.
struct RecordingCase : tables::Described {
    // The recording's name, as its file in tests/data/trees is named, without ".tree".
    std::string name;
    // The shell's words that lay the layout out with tests/fixture.sh, in a directory holding
    // disk.img, an image of a disk with two partitions.
    std::string layout;
    // The recorder's first argument, put into the script as it stands: a word that needs quotes
    // must bring its own, as "$D" does.
    std::string results;
    // A redirection of the recorder's standard output. The rows use 1<>, which opens for reading
    // and writing without truncating; a plain > would empty the image that the layout lies on.
    std::string output;
    // What the layout needs installed; the row is skipped where whyNoLayout gives a reason. The
    // test checks for runuser itself, so it is not listed here.
    std::vector<Program> programs;
    // Whether the user "nobody" asks, who may open no loop device.
    bool asNobody = false;
};

class RaceProgramRecordings : public testing::TestWithParam<RecordingCase> {};

// The script builds the layout and runs the recorder over it, which leaves its text in
// recorded.tree; this process then reads that text and replays it without the layout.
TEST_P(RaceProgramRecordings, AnswerInTheirReplayAsTheKernelAnswered)
{
    const RecordingCase& c = GetParam();
    if (const std::string why = whyNoLayout(c.programs); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    // These checks concern only the row that asks as nobody: it alone goes through runuser, and it
    // alone runs a program copied into the test's directory.
    if (c.asNobody) {
        if (const std::string why = whyNotInstalled({programs::runuser}); !why.empty()) {
            GTEST_SKIP() << why;
        }
        if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    // The numbers come to 2 MiB, 1 MiB, 1.5 MiB and 512 KiB. Each row gets the image, though only
    // the partition's layout attaches it.
    dir.write("disk.img",
              diskImage(std::size_t{2} << 20U, std::size_t{1} << 20U, std::size_t{3} << 19U, std::size_t{1} << 19U));
    // A copy of the recorder that user may run, wherever the build lies, and a recording that
    // user may write.
    const std::string forNobody = R"(chmod 755 .
cp "$RECORDER" recorder
touch recorded.tree
chown nobody recorded.tree
)";
    const std::string recorder = c.asNobody ? "runuser -u nobody -- ./recorder " : R"("$RECORDER" )";
    // With set -eu, a failed command or an unset variable ends the script with a status that the
    // test reports, so exit 0 is reached only after the recorder succeeds. The subshell keeps the
    // redirection to the recorder and lets the outer shell outlive the exec. For the first row it
    // reads: ( exec "$RECORDER" m/f recorded.tree 1<> img ). The shell opens that output before
    // runuser changes the user.
    const std::string script = "set -eu\nsource \"$FIXTURE\"\n" + c.layout + "\n" + (c.asNobody ? forNobody : "") +
                               "( exec " + recorder + c.results + " recorded.tree " + c.output + " )\nexit 0\n";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"RECORDER=" RACE_TREE_RECORDER}, std::size_t{300} << 20U);

    // Both assertions end the test here, since a recorder that was stopped or failed may have left
    // no recording, or part of one.
    ASSERT_FALSE(outcome.timedOut) << "the recorder did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const std::string recording = readBytes(dir.path() / "recorded.tree");
    expectReplayedAsRecorded(recording);
    // A recording without such a question could replay without a mismatch and still show nothing
    // of the layers beneath a file.
    EXPECT_NE(recording.find("asked\tbeneath\t"), std::string::npos) << "no layer was asked about";
    // An empty value counts as unset. A file of the same name is replaced, and a mismatch in the
    // replay above does not keep the recording from being written.
    if (const char* const kept = std::getenv("RACE_RECORD_TREES"); kept != nullptr && *kept != '\0') {
        std::ofstream{std::filesystem::path{kept} / (c.name + ".tree")} << recording;
    }
    // Rows that do not ask as nobody have no copy of the recorder; remove then just returns false.
    std::filesystem::remove(dir.path() / "recorded.tree");
    std::filesystem::remove(dir.path() / "recorder");
}

// ext4_loop has to set E, or set -u would end the script at "$E". The mount comes before the echo,
// so that f lands in the ext4 and not in the directory it covers.
const std::string ext4Image = R"(truncate -s 2M img
ext4_loop E img
mkdir m
mount_on "$E" m
echo Molasses > m/f
chown nobody img)";

// This ends without a newline, so a row that adds commands must begin them with one, as the ext4
// kept on a btrfs does.
const std::string btrfsImage = R"(btrfs_loop B b.img
mkdir m
mount_on "$B" m
echo Molasses > m/f)";

const std::vector<Program> ext4Programs{programs::losetup, programs::mkfsExt4};
const std::vector<Program> btrfsPrograms{programs::losetup, programs::mkfsBtrfs};

// Names must differ, as each becomes a file name. The window covers bytes 1048576 to 1572863 of an
// image of 2097152. In the btrfs of two devices, raid1 keeps a copy of data and metadata on each,
// so the second image holds the file's data too.
INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramRecordings,
    testing::Values(RecordingCase{{"an ext4 in an image, asked of a file of it, writing to the image"},
                                  "ext4-in-an-image",
                                  ext4Image,
                                  "m/f",
                                  "1<> img",
                                  ext4Programs},
                    RecordingCase{{"an ext4 in an image, asked by a user who may open no loop device"},
                                  "ext4-in-an-image-asked-by-nobody",
                                  ext4Image,
                                  "m/f",
                                  "1<> img",
                                  ext4Programs,
                                  true},
                    RecordingCase{{"an ext4 in the partition of a loop device, writing to the loop device"},
                                  "partition-of-a-loop-device",
                                  R"(attach D disk.img
add_partitions "$D"
mkfs.ext4 -q -F -O ^has_journal "$D"p1
mkdir m
mount_on "$D"p1 m
echo Molasses > m/f)",
                                  "m/f",
                                  R"(1<> "$D")",
                                  {programs::losetup, programs::partx, programs::mkfsExt4}},
                    RecordingCase{{"a loop device over another, writing to the image beneath both"},
                                  "loop-device-over-another",
                                  "truncate -s 1M img\nattach L img\nattach U \"$L\"",
                                  R"("$U")",
                                  "1<> img",
                                  {programs::losetup}},
                    RecordingCase{{"a window of an image, writing to the image"},
                                  "window-of-an-image",
                                  "truncate -s 2M img\nattach W img --offset 1048576 --sizelimit 524288",
                                  R"("$W")",
                                  "1<> img",
                                  {programs::losetup}},
                    RecordingCase{{"a btrfs on a loop device, asked of a file of it, writing to its image"},
                                  "btrfs-on-a-loop-device",
                                  btrfsImage,
                                  "m/f",
                                  "1<> b.img",
                                  btrfsPrograms},
                    RecordingCase{{"an ext4 in an image kept on a btrfs, writing to the btrfs's image"},
                                  "ext4-in-an-image-on-a-btrfs",
                                  btrfsImage + R"(
truncate -s 2M m/ext4.img
ext4_loop E m/ext4.img
mkdir m2
mount_on "$E" m2
echo Molasses > m2/f)",
                                  "m2/f",
                                  "1<> b.img",
                                  {programs::losetup, programs::mkfsBtrfs, programs::mkfsExt4}},
                    RecordingCase{{"a btrfs of two devices, writing to the image of the second"},
                                  "btrfs-of-two-devices",
                                  R"(truncate -s 128M one.img two.img
attach A one.img
attach B two.img
mkfs.btrfs -q -d raid1 -m raid1 "$A" "$B" > /dev/null
mkdir m
mount_on "$A" m
echo Molasses > m/f)",
                                  "m/f",
                                  "1<> two.img",
                                  btrfsPrograms},
                    RecordingCase{{"a btrfs sprouted from a seed, writing to the seed's image"},
                                  "seeded-btrfs",
                                  "mkdir m\nseeded_btrfs m\necho Molasses > m/f",
                                  "m/f",
                                  "1<> seed.img",
                                  {programs::losetup, programs::mkfsBtrfs, programs::btrfs, programs::btrfstune}}));

}  // namespace
