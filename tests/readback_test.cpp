/*
 * Checks the rule that decides whether what is written to one descriptor would come back as input
 * on another. Most tests are rows: a row describes devices, file systems and terminals to a
 * DescribedKernel, opens the results and the output on it, and compares the answer of
 * wouldReadBack with a verdict. Rule rows start from one standard machine and may replace parts of
 * it, so the machine is set up before the row's own description runs. The identity rows leave the
 * machine out and also count the questions put to the kernel. The last tests put the same question
 * to the running system with real terminals, pipes and files.
 */
#include "readback.h"

#include "describedkernel.h"
#include "descriptor.h"
#include "needs.h"
#include "systemkernel.h"
#include "tablerow.h"
#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// In the described rows these two numbers just tie a description to a descriptor: what the kernel
// is told about 3 is what the rule learns of the results. The tests on the running system pass the
// descriptors they opened instead.
constexpr int resultsDescriptor = 3;
constexpr int outputDescriptor = 1;
// Being 64 bits wide, this makes products such as 1024 * KiB 64-bit too, like the offsets and
// sizes that windows takes.
constexpr std::uint64_t KiB = 1024;

// The machine every row starts from: a disk sda with two partitions, the first holding the
// root file system and on it /img, which loop0 shows whole (1 MiB) and which holds a table of
// two partitions of 256 KiB, at 64 KiB and at 512 KiB; and a disk sdb of its own.
const dev_t sda = makedev(8, 0);
// Nothing in the rows reads the link between a partition and its disk out of these numbers. It is
// stated by partitionOf in standardMachine, and a new device here means nothing to the rule until
// a row or the standard machine describes it.
const dev_t sda1 = makedev(8, 1);
const dev_t sda2 = makedev(8, 2);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t loop2 = makedev(7, 2);
// The partitions of loop0 have a major number of their own, 259 against 7, so their disk cannot be
// worked out from the number and has to be asked for.
const dev_t loop0p1 = makedev(259, 0);
const dev_t loop0p2 = makedev(259, 1);
// This is also 253:0, the top of what mappedChain builds, which is why the rows on long chains
// read from mapped0.
const dev_t mapped0 = makedev(253, 0);
// Major number 0 marks a file system without a block device of its own. The rule must still tell
// two of its files apart by inode, and may still find such a file behind a loop device.
const dev_t tmpfs = makedev(0, 40);
// A btrfs on loop2, with two subvolumes, each numbered anonymously.
const dev_t btrfs = makedev(0, 45);
// A second number for the same btrfs: a file here and one on btrfs differ in device number even
// with equal inodes, yet both lie on loop2.
const dev_t btrfsSubvolume = makedev(0, 46);
// This is /img, inode 100 on sda1. Rows use it both as the file behind loop0 and as an output, so
// the two must stay the same file. It comes after sda1 because objects in one source file are
// initialized in the order they are written.
const FileStatus image = regularFile(sda1, 100);

// Describes the devices that the rows take for granted. A row's own description runs afterwards
// and may describe one of them again, so changing a size or offset here can change what rows
// elsewhere mean, above all the windows placed at the edges of loop0p1.
void standardMachine(DescribedKernel& kernel)
{
    kernel.beneath(sda, {wholeDisk()});
    // The first partition begins at 2,048 sectors of 512 bytes and is 1,000,000 sectors long, so
    // it ends at sector 1,002,048, exactly where sda2 begins. The two touch without sharing a
    // byte, which the rows with sibling partitions depend on.
    kernel.beneath(sda1, {partitionOf(sda, 2048 * 512, 1'000'000 * 512)});
    kernel.beneath(sda2, {partitionOf(sda, 1'002'048 * 512, 900'000 * 512)});
    kernel.beneath(sdb, {wholeDisk()});
    kernel.beneath(loop0, {loopOverFile(image, 0, 1024 * KiB)});
    // Counted within loop0, and so within the image as well, this partition covers 64 KiB up to
    // but not including 320 KiB. The next one covers 512 KiB up to 768 KiB, leaving a gap between
    // them.
    kernel.beneath(loop0p1, {partitionOf(loop0, 64 * KiB, 256 * KiB)});
    kernel.beneath(loop0p2, {partitionOf(loop0, 512 * KiB, 256 * KiB)});
}

// Reading from and writing to these, on the standard machine.
void between(DescribedKernel& kernel, const FileStatus& read, const FileStatus& written)
{
    // The last argument says whether the descriptor is open for writing: no for the results, yes
    // for the output. A row that wants an output that is closed or open for reading only has to
    // call open itself.
    kernel.open(resultsDescriptor, read, false);
    kernel.open(outputDescriptor, written, true);
}

// A chain of mapped devices 253:0, 253:1, ... of the given length, the last lying on bottom.
void mappedChain(DescribedKernel& kernel, unsigned int length, dev_t bottom)
{
    // Each layer lists the one after it, and the last lists the bottom. With a length of 3 over
    // sdb, 253:0 lies on 253:1, that on 253:2, and that on sdb. With a length of 0 nothing is
    // described.
    for (unsigned int layer = 0; layer < length; ++layer) {
        kernel.beneath(makedev(253, layer), {mappedOnto({layer + 1 == length ? bottom : makedev(253, layer + 1)})});
    }
}

// A file of the file system on loop device 7:100, in an image of the file system on 7:101, and
// so on, the last image lying on a tmpfs: each image a loop device and a file deep.
FileStatus nestedImages(DescribedKernel& kernel, unsigned int images)
{
    // With two images, 7:100 shows file 500 of the file system on 7:101, and 7:101 shows file 501
    // of the tmpfs. The inode grows with the level so that no two images in the chain look like
    // the same file.
    for (unsigned int level = 0; level < images; ++level) {
        const dev_t under = level + 1 == images ? tmpfs : makedev(7, 101 + level);
        kernel.beneath(makedev(7, 100 + level), {loopOverFile(regularFile(under, 500 + level), 0, 1024 * KiB)});
    }
    // The file handed back lies in the outermost file system, so a walk from it has to pass
    // through all the images before it meets the one on the tmpfs.
    return regularFile(makedev(7, 100), 5);
}

// The file at the bottom of nestedImages.
FileStatus deepestImage(unsigned int images)
{
    // Has to follow the numbering in nestedImages: the last level is images - 1, so sixteen images
    // end at inode 515. The same count must be given to both, or the output is a file that is not
    // in the chain.
    return regularFile(tmpfs, 500 + images - 1);
}

// Loop devices over /img showing these bytes of it.
void windows(DescribedKernel& kernel, std::uint64_t firstOffset, std::uint64_t firstSize, std::uint64_t secondOffset,
             std::uint64_t secondSize)
{
    // Replaces whatever loop1 and loop2 were before. Since btrfsOnLoop also describes loop2, a row
    // cannot use both helpers and keep both meanings.
    kernel.beneath(loop1, {loopOverFile(image, firstOffset, firstSize)});
    kernel.beneath(loop2, {loopOverFile(image, secondOffset, secondSize)});
}

// The btrfs on loop2, over /btrfs.img beside /img.
void btrfsOnLoop(DescribedKernel& kernel)
{
    // The image is inode 200 on sda1, and rows name it again as regularFile(sda1, 200), so the two
    // must be kept alike. A walk from a file of the btrfs goes to loop2, then to this image, then
    // to sda1 and sda.
    kernel.beneath(loop2, {loopOverFile(regularFile(sda1, 200), 0, 1024 * KiB)});
    // The devices of a file system are described apart from what lies beneath a block device,
    // because an anonymous number such as 0:45 names no device that could be asked. Both
    // subvolumes give the same list.
    kernel.fileSystem(btrfs, {std::vector<dev_t>{loop2}});
    kernel.fileSystem(btrfsSubvolume, {std::vector<dev_t>{loop2}});
}

// Three outcomes rather than two, since a rule that cannot find out must not pass for one that
// found nothing.
enum class Verdict { plays, refused, unknown };

// One row: its name, what to add to or replace in the standard machine, and the answer expected.
struct RuleCase : tables::Described {
    // Runs after standardMachine on the same kernel, so a device described here takes the place of
    // the standard one. It also has to open the descriptors, usually through between, because the
    // standard machine opens none.
    std::function<void(DescribedKernel&)> describe;
    Verdict verdict;
    // For an unknown verdict, the reason's message.
    std::string reason{};
};

// One fixture serves all the tables of rules below, so a new group of rows needs just another
// instantiation and no new test body.
class ReadBackRule : public testing::TestWithParam<RuleCase> {};

// Builds a new kernel for each row, so nothing that one row describes can reach another.
TEST_P(ReadBackRule, RefusesExactlyTheOutputsThatReachTheResults)
{
    const RuleCase& c = GetParam();
    DescribedKernel kernel;
    // Must come before the row's description: the other way round, the standard loop0 would
    // overwrite the one that a row describes for itself.
    standardMachine(kernel);
    c.describe(kernel);

    const ReadBack answer = wouldReadBack(kernel, resultsDescriptor, outputDescriptor);

    switch (c.verdict) {
    case Verdict::plays:
        // Compares whole answers instead of looking at readsBack(), which is false for an unknown
        // answer too. Through ==, an answer that could not be reached fails a row that expects the
        // output to be accepted, and its reason is printed.
        EXPECT_TRUE(answer == ReadBack::told(false)) << answer.whyUnknown().message();
        break;
    case Verdict::refused:
        EXPECT_TRUE(answer == ReadBack::told(true)) << answer.whyUnknown().message();
        break;
    case Verdict::unknown:
        // Stops the row if there is no reason, since the message compared below would then mean
        // nothing.
        ASSERT_TRUE(answer.whyUnknown());
        // An unknown answer does not claim to read back. Code that uses the answer therefore has
        // to look at whyUnknown() as well, or it takes this for permission.
        EXPECT_FALSE(answer.readsBack());
        EXPECT_EQ(answer.whyUnknown().message(), c.reason);
        break;
    }
}

// Files are told apart by file system and inode together, so neither an equal inode nor an equal
// file system is enough to refuse. A file and a device beneath it do share bytes, and that counts
// in both directions: writing to sda may change a file on sda1, and writing to that file changes
// what sda reads. Two different files on one file system are accepted although the same device
// lies beneath both.
INSTANTIATE_TEST_SUITE_P(
    FilesAndFileSystems, ReadBackRule,
    testing::Values(RuleCase{{"one file on a file system with no device"},
                             [](DescribedKernel& k) { between(k, regularFile(tmpfs, 5), regularFile(tmpfs, 5)); },
                             Verdict::refused},
                    RuleCase{{"two files on a file system with no device"},
                             [](DescribedKernel& k) { between(k, regularFile(tmpfs, 5), regularFile(tmpfs, 6)); },
                             Verdict::plays},
                    RuleCase{{"two files with one inode number on two file systems"},
                             [](DescribedKernel& k) { between(k, regularFile(tmpfs, 5), regularFile(sda1, 5)); },
                             Verdict::plays},
                    RuleCase{{"two files of one disk"},
                             [](DescribedKernel& k) { between(k, regularFile(sda1, 10), regularFile(sda1, 11)); },
                             Verdict::plays},
                    RuleCase{{"two files of two partitions of one disk"},
                             [](DescribedKernel& k) { between(k, regularFile(sda1, 10), regularFile(sda2, 11)); },
                             Verdict::plays},
                    RuleCase{{"a file, writing to the partition its file system is on"},
                             [](DescribedKernel& k) { between(k, regularFile(sda1, 10), blockDevice(sda1)); },
                             Verdict::refused},
                    RuleCase{{"a file, writing to the disk beneath its file system"},
                             [](DescribedKernel& k) { between(k, regularFile(sda1, 10), blockDevice(sda)); },
                             Verdict::refused},
                    RuleCase{{"a disk, writing to a file of a file system on it"},
                             [](DescribedKernel& k) { between(k, blockDevice(sda), regularFile(sda1, 10)); },
                             Verdict::refused},
                    RuleCase{{"a file, writing to the partition beside its file system"},
                             [](DescribedKernel& k) { between(k, regularFile(sda1, 10), blockDevice(sda2)); },
                             Verdict::plays},
                    RuleCase{{"a file of a file system in an image, writing to the image"},
                             [](DescribedKernel& k) { between(k, regularFile(loop0, 12), image); },
                             Verdict::refused},
                    RuleCase{{"the loop device a file system is on, writing to a file of it"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0), regularFile(loop0, 13)); },
                             Verdict::refused},
                    RuleCase{{"an image, writing to a file of the file system it holds"},
                             [](DescribedKernel& k) { between(k, image, regularFile(loop0, 13)); },
                             Verdict::refused},
                    RuleCase{{"a file of a file system on a partition of an image, writing to the image"},
                             [](DescribedKernel& k) { between(k, regularFile(loop0p2, 12), image); },
                             Verdict::refused},
                    RuleCase{{"a file of a file system in an image, writing to another file of it"},
                             [](DescribedKernel& k) { between(k, regularFile(loop0, 12), regularFile(loop0, 13)); },
                             Verdict::plays},
                    RuleCase{{"a file of a file system in an image, writing to another file beside the image"},
                             [](DescribedKernel& k) { between(k, regularFile(loop0, 12), regularFile(sda1, 200)); },
                             Verdict::plays},
                    RuleCase{{"a file of a tmpfs, writing to a loop device over it"},
                             [](DescribedKernel& k) {
                                 // The tmpfs has no device to compare, so the link must be found
                                 // from the output's side: what is beneath loop1 is the very file
                                 // being read.
                                 k.beneath(loop1, {loopOverFile(regularFile(tmpfs, 7), 0, 1024 * KiB)});
                                 between(k, regularFile(tmpfs, 7), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a loop device over a file of a tmpfs, writing to that file"},
                             [](DescribedKernel& k) {
                                 // The same pair turned round. Now the walk starts at the results,
                                 // and the file behind the loop device is the output itself.
                                 k.beneath(loop1, {loopOverFile(regularFile(tmpfs, 7), 0, 1024 * KiB)});
                                 between(k, blockDevice(loop1), regularFile(tmpfs, 7));
                             },
                             Verdict::refused},
                    RuleCase{{"a file of a file system in an image on a tmpfs, writing to the image"},
                             [](DescribedKernel& k) {
                                 // One step more than the rows before: from the file to loop1,
                                 // which its file system is on, and from there to the image, which
                                 // is the output.
                                 k.beneath(loop1, {loopOverFile(regularFile(tmpfs, 7), 0, 1024 * KiB)});
                                 between(k, regularFile(loop1, 12), regularFile(tmpfs, 7));
                             },
                             Verdict::refused},
                    RuleCase{{"a file of a tmpfs, writing to a disk"},
                             [](DescribedKernel& k) { between(k, regularFile(tmpfs, 7), blockDevice(sdb)); },
                             Verdict::plays},
                    RuleCase{{"a FIFO as both"},
                             [](DescribedKernel& k) { between(k, fifo(sda1, 7), fifo(sda1, 7)); },
                             Verdict::refused},
                    RuleCase{{"a disk, writing to a FIFO whose file system and inode carry the disk's number"},
                             [](DescribedKernel& k) { between(k, blockDevice(sdb), fifo(sdb, 0)); },
                             Verdict::plays},
                    RuleCase{{"a FIFO, writing to a file beside it"},
                             [](DescribedKernel& k) { between(k, fifo(sda1, 7), regularFile(sda1, 8)); },
                             Verdict::plays},
                    RuleCase{{"a file, with output open for reading only"},
                             [](DescribedKernel& k) {
                                 // Opened by hand because between makes the output writable. The
                                 // two descriptors name one file, so the missing permission to
                                 // write is all that makes this row differ from a refusal. The
                                 // next row leaves the output out altogether, which stands for a
                                 // closed descriptor.
                                 k.open(resultsDescriptor, regularFile(sda1, 10), false);
                                 k.open(outputDescriptor, regularFile(sda1, 10), false);
                             },
                             Verdict::plays},
                    RuleCase{{"a file, with output closed"},
                             [](DescribedKernel& k) { k.open(resultsDescriptor, regularFile(sda1, 10), false); },
                             Verdict::plays},
                    RuleCase{{"a loop device, writing to a character device with its numbers"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0), characterDevice(loop0)); },
                             Verdict::plays},
                    RuleCase{{"a loop device, writing to another node of it"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0), blockDevice(loop0)); },
                             Verdict::refused}));

// A btrfs shows its files under an anonymous number, so the way from a file to the disk goes
// through the list of devices given for its file system. These rows follow that list from the
// results, from the output and from behind a loop device, and check that two files sharing the
// list are still accepted.
INSTANTIATE_TEST_SUITE_P(Btrfs, ReadBackRule,
                         testing::Values(RuleCase{{"a file of a btrfs, writing to the image it lies in"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // The path is file 300, loop2, and then inode 200 on
                                                      // sda1, which is the output.
                                                      between(k, regularFile(btrfs, 300), regularFile(sda1, 200));
                                                  },
                                                  Verdict::refused},
                                         RuleCase{{"a file of a btrfs, writing to the device it lies on"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // Stops one step earlier than the row before: the
                                                      // output is the loop device itself, named in the
                                                      // list for the file system.
                                                      between(k, regularFile(btrfs, 300), blockDevice(loop2));
                                                  },
                                                  Verdict::refused},
                                         RuleCase{{"the image a btrfs lies in, writing to a file of it"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // Here the btrfs is on the output's side, so its
                                                      // devices have to be followed from there too.
                                                      // Writing file 300 changes bytes in the image being
                                                      // read.
                                                      between(k, regularFile(sda1, 200), regularFile(btrfs, 300));
                                                  },
                                                  Verdict::refused},
                                         RuleCase{{"a file of an image kept on a btrfs, writing to the btrfs's image"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // The devices of the file system holding the backing
                                                      // file are handed over along with that file. The
                                                      // walk goes from loop1 to file 301, from there to
                                                      // loop2, and ends at inode 200 on sda1.
                                                      k.beneath(loop1,
                                                                {loopOverFileOn(regularFile(btrfs, 301), 0, 1024 * KiB,
                                                                                std::vector<dev_t>{loop2})});
                                                      between(k, regularFile(loop1, 5), regularFile(sda1, 200));
                                                  },
                                                  Verdict::refused},
                                         RuleCase{{"a file of a btrfs, writing to another file of it"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // Both files lie on loop2, but files of one file
                                                      // system do not share bytes merely by lying on the
                                                      // same device.
                                                      between(k, regularFile(btrfs, 300), regularFile(btrfs, 301));
                                                  },
                                                  Verdict::plays},
                                         RuleCase{{"a file of a btrfs, writing to a file of another subvolume of it"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // Equal inodes under different device numbers are
                                                      // two files. The numbers alone do not show that both
                                                      // belong to one btrfs, and the common loop2 beneath
                                                      // must not be taken for an overlap.
                                                      between(k, regularFile(btrfs, 300),
                                                              regularFile(btrfsSubvolume, 300));
                                                  },
                                                  Verdict::plays},
                                         RuleCase{{"a file of a btrfs, writing to a file elsewhere"},
                                                  [](DescribedKernel& k) {
                                                      btrfsOnLoop(k);
                                                      // Inode 201 lies beside the image, inode 200. Both
                                                      // are on sda1, and still the output is not in the
                                                      // path of what is read.
                                                      between(k, regularFile(btrfs, 300), regularFile(sda1, 201));
                                                  },
                                                  Verdict::plays}));

// These rows pin down the arithmetic on ranges. A range covers its offset up to but not including
// offset plus size, and ranges are comparable once both are carried down to the same file or
// device. The offsets sit right at the edges, where an error of one byte would change the verdict.
INSTANTIATE_TEST_SUITE_P(
    PartitionsAndWindows, ReadBackRule,
    testing::Values(RuleCase{{"a partition, writing to its disk"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0p1), blockDevice(loop0)); },
                             Verdict::refused},
                    RuleCase{{"a disk, writing to its partition"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0), blockDevice(loop0p1)); },
                             Verdict::refused},
                    RuleCase{{"a partition, writing to the image behind its disk"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0p1), image); },
                             Verdict::refused},
                    RuleCase{{"a partition, writing to its sibling"},
                             [](DescribedKernel& k) { between(k, blockDevice(loop0p1), blockDevice(loop0p2)); },
                             Verdict::plays},
                    RuleCase{{"a partition, writing to a window on its last bytes"},
                             [](DescribedKernel& k) {
                                 // The partition ends at 64 + 256 = 320 KiB of the image, and this
                                 // window covers 319 to 320 KiB, its very last KiB.
                                 k.beneath(loop1, {loopOverFile(image, 319 * KiB, KiB)});
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition, writing to a window just past its end"},
                             [](DescribedKernel& k) {
                                 // Begins exactly at 320 KiB, the first byte after the partition.
                                 // A comparison that counted the end as part of the range would
                                 // refuse this row.
                                 k.beneath(loop1, {loopOverFile(image, 320 * KiB, KiB)});
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::plays},
                    RuleCase{{"a partition placed nowhere within its disk, writing to a window past its end"},
                             [](DescribedKernel& k) {
                                 // A partition whose place is not given has to be taken for the
                                 // whole disk. With its usual place it would end at 320 KiB and
                                 // the window at 900 KiB would be accepted; here that window must
                                 // be refused.
                                 k.beneath(loop0p1, {beneath::DeviceRange{loop0, Range{}, true}});
                                 k.beneath(loop1, {loopOverFile(image, 900 * KiB, KiB)});
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    // Each window lies within the partition beneath, not over the whole of it.
                    RuleCase{{"a window of a partition, writing to the window of it that follows"},
                             [](DescribedKernel& k) {
                                 // Counted in the image, loop1 covers bytes 65,536 to 66,047 and
                                 // loop2 begins at 66,048. Widening either window to the whole
                                 // partition on the way down would make them overlap.
                                 k.beneath(loop1, {loopOverDevice(loop0p1, 0, 512)});
                                 k.beneath(loop2, {loopOverDevice(loop0p1, 512, 512)});
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to the window that follows it"},
                             [](DescribedKernel& k) {
                                 // The first window covers bytes 0 to 511 and the second 512 to
                                 // 1,023: they touch and do not overlap.
                                 windows(k, 0, 512, 512, 512);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to the window it follows"},
                             [](DescribedKernel& k) {
                                 // The same two windows read the other way round, since a
                                 // comparison that checks just one end would pass the row before
                                 // and fail here.
                                 windows(k, 0, 512, 512, 512);
                                 between(k, blockDevice(loop2), blockDevice(loop1));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to one that overlaps its end"},
                             [](DescribedKernel& k) {
                                 // Bytes 0 to 1,023 against 512 to 1,535: the two share 512 to
                                 // 1,023.
                                 windows(k, 0, KiB, 512, KiB);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    RuleCase{{"a window, writing to one that overlaps its start"},
                             [](DescribedKernel& k) {
                                 // The same overlap with the later window as the results, so that
                                 // the order of the two ranges does not matter.
                                 windows(k, 0, KiB, 512, KiB);
                                 between(k, blockDevice(loop2), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a window, writing to one within it"},
                             [](DescribedKernel& k) {
                                 // Neither end of the outer window, 0 to 4,095, lies inside the
                                 // inner one, 1,024 to 2,047. Testing just the ends of the window
                                 // being read would miss this overlap.
                                 windows(k, 0, 4 * KiB, KiB, KiB);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    RuleCase{{"a window to the end of its file, writing to a later window"},
                             [](DescribedKernel& k) {
                                 // An unbounded size has no end, so the window from 4,096 on takes
                                 // in bytes 8,192 to 8,703. Its end must not be worked out as an
                                 // ordinary sum.
                                 windows(k, 4096, Range::unbounded, 8192, 512);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    RuleCase{{"a window over a window, writing past the end of the one beneath"},
                             [](DescribedKernel& k) {
                                 k.beneath(loop1, {loopOverFile(image, 4096, 4096)});
                                 // Unbounded here means up to the end of loop1, not of the image.
                                 // Loop1 covers bytes 4,096 to 8,191, so loop2 has to be cut to
                                 // the same range.
                                 k.beneath(loop2, {loopOverDevice(loop1, 0, Range::unbounded)});
                                 // Starts at 8,192, the first byte beyond loop1. If the limit of
                                 // the window beneath were lost, this row would be refused.
                                 k.beneath(makedev(7, 3), {loopOverFile(image, 8192, 512)});
                                 between(k, blockDevice(loop2), blockDevice(makedev(7, 3)));
                             },
                             Verdict::plays}));

// Covers devices that lie on others: which descriptor may be used to ask about the device beneath,
// what a mapped device says of its devices, and how a walk ends where nothing is left or where it
// goes round in a circle.
INSTANTIATE_TEST_SUITE_P(
    LoopAndMappedDevices, ReadBackRule,
    testing::Values(RuleCase{{"a loop over a loop device, writing to the image beneath both"},
                             [](DescribedKernel& k) {
                                 // Two steps down: loop1 shows loop0, and loop0 shows the image.
                                 // Stopping at the first device beneath would miss the output.
                                 k.beneath(loop1, {loopOverDevice(loop0, 0, 1024 * KiB)});
                                 between(k, blockDevice(loop1), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop over a block device, writing to that device"},
                             [](DescribedKernel& k) {
                                 k.beneath(loop1, {loopOverDevice(sdb, 0, 512 * KiB)});
                                 between(k, blockDevice(loop1), blockDevice(sdb));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition whose disk answers only through the partition's descriptor"},
                             [](DescribedKernel& k) {
                                 // Asked in the ordinary way, loop0 looks like a plain disk with
                                 // nothing beneath it.
                                 k.beneath(loop0, {wholeDisk()});
                                 // Asked through the descriptor open on its partition, loop0 names
                                 // the image. The rule has to ask that way for the disk of an open
                                 // partition, or the walk would end at loop0 and the output would
                                 // be accepted.
                                 k.beneathThrough(loop0, resultsDescriptor, {loopOverFile(image, 0, 1024 * KiB)});
                                 between(k, blockDevice(loop0p1), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop over a device, which is not asked through the loop device's descriptor"},
                             [](DescribedKernel& k) {
                                 k.beneath(loop1, {loopOverDevice(loop0, 0, 1024 * KiB)});
                                 // The opposite trap. Descriptor 3 is open on loop1, so an answer
                                 // got through it does not speak for loop0. If it were used, the
                                 // walk would reach inode 999 instead of the image and the row
                                 // would be accepted.
                                 k.beneathThrough(loop0, resultsDescriptor,
                                                  {loopOverFile(regularFile(sda1, 999), 0, 1024 * KiB)});
                                 between(k, blockDevice(loop1), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop device with nothing attached, writing to a file"},
                             [](DescribedKernel& k) {
                                 // Having nothing beneath is an answer, not a failure, so the row
                                 // is accepted and not unknown.
                                 k.beneath(loop1, {beneath::Bottom{}});
                                 between(k, blockDevice(loop1), image);
                             },
                             Verdict::plays},
                    RuleCase{{"a mapped device, writing to the second device beneath it"},
                             [](DescribedKernel& k) {
                                 // The output is second in the list, so following just the first
                                 // device beneath would miss it.
                                 k.beneath(mapped0, {mappedOnto({sdb, sda2})});
                                 between(k, blockDevice(mapped0), blockDevice(sda2));
                             },
                             Verdict::refused},
                    RuleCase{{"a mapped device, writing to a window within a partition beneath it"},
                             [](DescribedKernel& k) {
                                 // The partition covers 512 to 768 KiB of the image.
                                 k.beneath(mapped0, {mappedOnto({loop0p2})});
                                 // The window that matters is loop1, 512 bytes from 700 KiB on,
                                 // inside that partition. The output is therefore met through two
                                 // different paths that come together in the image.
                                 windows(k, 700 * KiB, 512, 0, 512);
                                 between(k, blockDevice(mapped0), blockDevice(loop1));
                             },
                             Verdict::refused},
                    // What lies beneath the mapped device is all of each device, whatever part of it is reached.
                    RuleCase{{"a window over a mapped device, writing past that window on the device beneath"},
                             [](DescribedKernel& k) {
                                 k.beneath(mapped0, {mappedOnto({sdb})});
                                 // Loop1 shows bytes 0 to 511 of the mapped device, and loop2
                                 // shows bytes 4,096 to 4,607 of sdb. Carrying the first range
                                 // straight through the mapped device would keep them apart, but
                                 // which bytes of sdb it uses is not told, so the row must be
                                 // refused.
                                 k.beneath(loop1, {loopOverDevice(mapped0, 0, 512)});
                                 k.beneath(loop2, {loopOverDevice(sdb, 4096, 512)});
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    RuleCase{{"a mapped device, writing to a device it does not list"},
                             [](DescribedKernel& k) {
                                 // Neither listed device is 8:32, and the walk from both ends
                                 // without meeting it. Just being mapped is no ground for
                                 // refusing.
                                 k.beneath(mapped0, {mappedOnto({sdb, sda2})});
                                 between(k, blockDevice(mapped0), blockDevice(makedev(8, 32)));
                             },
                             Verdict::plays},
                    RuleCase{{"mapped devices that list each other"},
                             [](DescribedKernel& k) {
                                 k.beneath(mapped0, {mappedOnto({makedev(253, 1)})});
                                 // Closes the circle 253:0, 253:1, 253:0. The walk has to remember
                                 // the devices it has met: without that it would go round until it
                                 // ran into the limit on layers and answer unknown, where this row
                                 // wants a plain acceptance.
                                 k.beneath(makedev(253, 1), {mappedOnto({mapped0})});
                                 between(k, blockDevice(mapped0), blockDevice(sdb));
                             },
                             Verdict::plays}));

// The walk is limited in depth and in the number of devices, and beyond either limit the answer is
// unknown, never an acceptance. The rows come in pairs, one at the limit and one just past it, so
// moving a limit by one breaks a row.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ReadBackRule,
    testing::Values(RuleCase{{"sixteen layers of mapped devices, writing to the device at the bottom"},
                             [](DescribedKernel& k) {
                                 // Describes 253:0 to 253:15, with sdb beneath the last. The
                                 // output is at the very bottom, so the whole depth has to be
                                 // walked to refuse it.
                                 mappedChain(k, 16, sdb);
                                 between(k, blockDevice(mapped0), blockDevice(sdb));
                             },
                             Verdict::refused},
                    RuleCase{{"seventeen layers of mapped devices"},
                             [](DescribedKernel& k) {
                                 // One layer more, 253:0 to 253:16. The output is still beneath,
                                 // but out of reach, and the answer must say so instead of
                                 // reporting that nothing was found.
                                 mappedChain(k, 17, sdb);
                                 between(k, blockDevice(mapped0), blockDevice(sdb));
                             },
                             Verdict::unknown,
                             "Too many layers of devices"},
                    RuleCase{{"a file sixteen images deep, writing to the deepest"},
                             [](DescribedKernel& k) { between(k, nestedImages(k, 16), deepestImage(16)); },
                             Verdict::refused},
                    RuleCase{{"a file seventeen images deep"},
                             [](DescribedKernel& k) { between(k, nestedImages(k, 17), deepestImage(17)); },
                             Verdict::unknown,
                             "Too many layers of devices"},
                    RuleCase{{"a mapped device on 1,023 devices, writing to the last"},
                             [](DescribedKernel& k) {
                                 std::vector<dev_t> many;
                                 for (unsigned int device = 0; device < 1023; ++device) {
                                     // A major number used nowhere else in these tests, so the
                                     // devices made here are not mixed up with those of the
                                     // standard machine.
                                     many.push_back(makedev(254, device));
                                 }
                                 k.beneath(mapped0, {mappedOnto(many)});
                                 // Together with mapped0 this makes 1,024 devices. The output is
                                 // the last one listed, so the end of the list has to count as
                                 // well.
                                 between(k, blockDevice(mapped0), blockDevice(many.back()));
                             },
                             Verdict::refused},
                    RuleCase{{"a mapped device on 1,024 devices"},
                             [](DescribedKernel& k) {
                                 std::vector<dev_t> many;
                                 for (unsigned int device = 0; device < 1024; ++device) {
                                     many.push_back(makedev(254, device));
                                 }
                                 k.beneath(mapped0, {mappedOnto(many)});
                                 // With mapped0 this makes 1,025 devices. The output is not in the
                                 // list, so no match can settle the answer before the limit does.
                                 between(k, blockDevice(mapped0), blockDevice(sdb));
                             },
                             Verdict::unknown,
                             "Too many layers of devices"}));

// Separates two kinds of missing knowledge. Where the kernel has no entry, the walk treats that as
// nothing further beneath and goes on with what it knows. Where a question fails, the answer is
// unknown and carries the reason of that failure, unless a match was already found.
INSTANTIATE_TEST_SUITE_P(
    WhatTheKernelCannotTell, ReadBackRule,
    testing::Values(
        RuleCase{{"no entry for a device, writing to another node of it"},
                 [](DescribedKernel& k) { between(k, blockDevice(makedev(8, 48)), blockDevice(makedev(8, 48))); },
                 Verdict::refused},
        RuleCase{{"no entry for a device, writing to another device"},
                 [](DescribedKernel& k) { between(k, blockDevice(makedev(8, 48)), blockDevice(makedev(8, 64))); },
                 Verdict::plays},
        RuleCase{{"no descriptor to spare for a question about a device"},
                 [](DescribedKernel& k) {
                     // The failure concerns a device beneath the results. Nothing found so far
                     // links the file to sdb, but what lies beneath sda1 stays open, so the row
                     // may not be accepted.
                     k.beneath(sda1, Answer<Beneath>::failed(EMFILE));
                     between(k, regularFile(sda1, 10), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "Too many open files"},
        RuleCase{{"a question about the output's devices that fails"},
                 [](DescribedKernel& k) {
                     // The results can be followed to the bottom here; it is the output whose
                     // devices cannot be. One side without an answer is enough to leave the whole
                     // unknown.
                     k.beneath(sdb, Answer<Beneath>::failed(EIO));
                     between(k, regularFile(sda1, 10), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "Input/output error"},
        RuleCase{{"a file system that cannot tell its devices, writing to a file elsewhere"},
                 [](DescribedKernel& k) {
                     // The list of devices fails, not a question about a device. The reason comes
                     // from the rule's own errors and has to arrive unchanged.
                     k.fileSystem(btrfs, Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs)));
                     between(k, regularFile(btrfs, 300), regularFile(sda1, 201));
                 },
                 Verdict::unknown,
                 "The devices of a btrfs cannot be listed"},
        RuleCase{{"a file system with no entry for its devices, writing to a disk"},
                 [](DescribedKernel& k) {
                     // The same file system, now without an entry instead of with a failure. It
                     // counts as lying on no device, and the row is accepted.
                     k.fileSystem(btrfs, Answer<std::vector<dev_t>>::none());
                     between(k, regularFile(btrfs, 300), blockDevice(sdb));
                 },
                 Verdict::plays},
        RuleCase{{"a loop device whose file's file system cannot tell its devices, writing to a disk"},
                 [](DescribedKernel& k) {
                     // The backing file itself is known, but not where its file system lies. Since
                     // sdb could be there, not meeting it proves nothing.
                     k.beneath(loop1, {loopOverFileOn(
                                          regularFile(btrfs, 300), 0, 1024 * KiB,
                                          Answer<std::vector<dev_t>>::failed(guardError(GuardError::lostLoopFile)))});
                     between(k, blockDevice(loop1), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "The file behind a loop device cannot be found"},
        // What was found already reaches the output, whatever lies further down.
        RuleCase{{"a loop device whose file's file system cannot tell its devices, writing to that file"},
                 [](DescribedKernel& k) {
                     // Same description as in the row before, so the output alone changes the
                     // verdict. The backing file is compared before its file system is followed,
                     // and an error further down must not turn a certain refusal into an unknown.
                     k.beneath(loop1, {loopOverFileOn(
                                          regularFile(btrfs, 300), 0, 1024 * KiB,
                                          Answer<std::vector<dev_t>>::failed(guardError(GuardError::lostLoopFile)))});
                     between(k, blockDevice(loop1), regularFile(btrfs, 300));
                 },
                 Verdict::refused},
        RuleCase{{"a device beneath that is not named"},
                 [](DescribedKernel& k) {
                     // The whole question about what lies beneath mapped0 fails here. Leaving the
                     // device out quietly would look like an empty list and be accepted.
                     k.beneath(mapped0, Answer<Beneath>::failed(guardError(GuardError::untold)));
                     between(k, blockDevice(mapped0), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "A device beneath is not named"}));

// A pseudo-terminal slave, as devpts number 0:25 numbers its files.
const dev_t devpts = makedev(0, 25);
// Three things identify this terminal: its device number 136:3, the devpts it is in, and its inode
// there. The rows change one or more of them to make a different terminal, for example 136:4 with
// inode 7.
const FileStatus slave = characterDevice(makedev(136, 3), devpts, 6);
// Masters opened through /dev/ptmx share the number 5:2, so a master's own status does not say
// which terminal it drives. The rule has to ask for its peer.
const FileStatus master = characterDevice(makedev(5, 2));
// Stands for the controlling terminal of whoever opens it, so its number does not name the
// terminal behind it either.
const FileStatus devTty = characterDevice(makedev(5, 0));
const FileStatus devConsole = characterDevice(makedev(5, 1));

// What is written to the master of a pseudo-terminal arrives as input on its slave, so that pair
// is refused. What is written to the slave is shown on the terminal and not read from it, so a
// terminal may be results and output at once. The rows differ in how the terminal is named:
// directly, through /dev/tty or through /dev/console.
INSTANTIATE_TEST_SUITE_P(
    Terminals, ReadBackRule,
    testing::Values(RuleCase{{"a terminal, writing to its master"},
                             [](DescribedKernel& k) {
                                 // The question goes to the output, the master, and the peer it
                                 // names is the very file the results are read from.
                                 k.peerOf(outputDescriptor, {slave});
                                 between(k, slave, master);
                             },
                             Verdict::refused},
                    RuleCase{{"a terminal, writing to the master of the same number in another devpts"},
                             [](DescribedKernel& k) {
                                 // The peer has the same number 136:3 and the same inode 6, but
                                 // belongs to devpts 0:26 and not 0:25. Comparing the number alone
                                 // would refuse a terminal that has nothing to do with the
                                 // results.
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 3), makedev(0, 26), 6)});
                                 between(k, slave, master);
                             },
                             Verdict::plays},
                    RuleCase{{"a terminal, writing to another terminal's master"},
                             [](DescribedKernel& k) {
                                 // Here the devpts is the same while number and inode differ, as
                                 // for two terminals open side by side.
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 4), devpts, 7)});
                                 between(k, slave, master);
                             },
                             Verdict::plays},
                    RuleCase{{"a terminal, writing to a master that is none"},
                             [](DescribedKernel& k) {
                                 // The output has the number of a master but no peer. That is an
                                 // answer, so the row is accepted and not unknown.
                                 k.peerOf(outputDescriptor, Answer<FileStatus>::none());
                                 between(k, slave, master);
                             },
                             Verdict::plays},
                    RuleCase{{"a terminal as both results and output"},
                             [](DescribedKernel& k) { between(k, slave, slave); },
                             Verdict::plays},
                    RuleCase{{"a terminal, writing to its master with no descriptor to spare"},
                             [](DescribedKernel& k) {
                                 // Finding the peer can take a descriptor. When none is left, the
                                 // pair may or may not belong together, so the reason is passed
                                 // on.
                                 k.peerOf(outputDescriptor, Answer<FileStatus>::failed(EMFILE));
                                 between(k, slave, master);
                             },
                             Verdict::unknown,
                             "Too many open files"},
                    RuleCase{{"/dev/tty, writing to the master of the controlling terminal"},
                             [](DescribedKernel& k) {
                                 // For /dev/tty it is enough to know that the master drives the
                                 // controlling terminal, since that is what /dev/tty reads from.
                                 // No peer is described in this row.
                                 k.controlling(outputDescriptor, {true});
                                 between(k, devTty, master);
                             },
                             Verdict::refused},
                    RuleCase{{"/dev/tty, writing to the master of another terminal"},
                             [](DescribedKernel& k) {
                                 // This answer has to decide alone. The two lines below describe a
                                 // peer and a terminal behind /dev/tty that match each other, so a
                                 // rule that compared them as it does for the console would refuse
                                 // the row.
                                 k.controlling(outputDescriptor, {false});
                                 k.peerOf(outputDescriptor, {slave});
                                 k.terminalBehind(resultsDescriptor, {slave.device});
                                 between(k, devTty, master);
                             },
                             Verdict::plays},
                    RuleCase{{"/dev/tty, writing to a master that cannot say whose it is"},
                             [](DescribedKernel& k) {
                                 // Without this answer the master could drive any terminal, the
                                 // controlling one included, so the failure is passed on as the
                                 // reason.
                                 k.controlling(outputDescriptor, Answer<bool>::failed(EIO));
                                 between(k, devTty, master);
                             },
                             Verdict::unknown,
                             "Input/output error"},
                    RuleCase{{"/dev/tty, writing to the terminal behind it"},
                             [](DescribedKernel& k) {
                                 // The output is a slave and not a master, so even a yes to this
                                 // question must not lead to a refusal: writing there shows text
                                 // and feeds nothing back.
                                 k.controlling(outputDescriptor, {true});
                                 between(k, devTty, slave);
                             },
                             Verdict::plays},
                    RuleCase{{"/dev/console, writing to the master of the terminal behind it"},
                             [](DescribedKernel& k) {
                                 // The console names the terminal behind it by number, 136:3, and
                                 // the peer of the master has that number.
                                 k.terminalBehind(resultsDescriptor, {slave.device});
                                 k.peerOf(outputDescriptor, {slave});
                                 between(k, devConsole, master);
                             },
                             Verdict::refused},
                    // The console tells only a number, which another devpts's terminal may share.
                    RuleCase{{"/dev/console, writing to the master of the same number in another devpts"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {slave.device});
                                 // The same peer as in the row that reads the terminal directly,
                                 // which is accepted. There the devpts could be compared; here it
                                 // is not known, and the doubt goes towards refusing.
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 3), makedev(0, 26), 6)});
                                 between(k, devConsole, master);
                             },
                             Verdict::refused},
                    RuleCase{{"/dev/console, writing to another terminal's master"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {slave.device});
                                 // The number behind the console is 136:3 and the peer has 136:4,
                                 // so this time the number is enough to tell them apart.
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 4), devpts, 7)});
                                 between(k, devConsole, master);
                             },
                             Verdict::plays},
                    RuleCase{{"/dev/console on a virtual terminal, writing to a master"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {makedev(4, 1)});
                                 // The peer is given the same number as the terminal behind the
                                 // console, so comparing numbers alone would refuse. But 4:1 is a
                                 // virtual terminal, which has no master, and the row must be
                                 // accepted.
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(4, 1))});
                                 between(k, devConsole, master);
                             },
                             Verdict::plays},
                    RuleCase{{"/dev/console that cannot say what is behind it"},
                             [](DescribedKernel& k) {
                                 // The master has no peer described either, but the row wants the
                                 // console's own failure as the reason, not an acceptance.
                                 k.terminalBehind(resultsDescriptor, Answer<dev_t>::failed(EIO));
                                 between(k, devConsole, master);
                             },
                             Verdict::unknown,
                             "Input/output error"}));

// Where identity alone decides, nothing but the two descriptors is asked about.
struct IdentityCase : tables::Described {
    FileStatus read;
    FileStatus written;
    bool readsBack;
    // The exact number of questions the kernel was asked. The two descriptors account for 2, so
    // anything above that was asked about devices or file systems.
    std::size_t questions;
};

// Kept apart from ReadBackRule because its rows check the cost of an answer as well as the answer.
class ReadBackByIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(ReadBackByIdentity, AsksNothingOfTheDevicesBeneath)
{
    const IdentityCase& c = GetParam();
    DescribedKernel kernel;
    // The standard machine is left out on purpose: these answers must not need it, and the counter
    // starts from a kernel that has been told of nothing but the two descriptors.
    between(kernel, c.read, c.written);

    const ReadBack answer = wouldReadBack(kernel, resultsDescriptor, outputDescriptor);

    EXPECT_FALSE(answer.whyUnknown()) << answer.whyUnknown().message();
    EXPECT_EQ(answer.readsBack(), c.readsBack);
    // A right answer reached by walking the devices fails here. Every question spared is also one
    // that cannot fail and turn a clear answer into an unknown.
    EXPECT_EQ(kernel.questions(), c.questions);
}

// Two files of one file system, or a pipe against something that is not that pipe, can be settled
// from the status of the two descriptors. Files of two different tmpfs cannot: each file system is
// asked once for its devices, which makes 2 + 2 = 4.
INSTANTIATE_TEST_SUITE_P(
    OnlyTheDescriptors, ReadBackByIdentity,
    testing::Values(
        IdentityCase{{"two files of one disk"}, regularFile(sda1, 10), regularFile(sda1, 11), false, 2},
        IdentityCase{{"one file of a disk as both"}, regularFile(sda1, 10), regularFile(sda1, 10), true, 2},
        IdentityCase{{"two files of one btrfs"}, regularFile(btrfs, 10), regularFile(btrfs, 11), false, 2},
        IdentityCase{{"a file, writing to a pipe"}, regularFile(sda1, 10), fifo(makedev(0, 12), 7), false, 2},
        IdentityCase{{"a pipe, writing to a file"}, fifo(makedev(0, 12), 7), regularFile(sda1, 10), false, 2},
        IdentityCase{{"a disk, writing to a pipe"}, blockDevice(sda), fifo(makedev(0, 12), 7), false, 2},
        // A tmpfs says it lies on no device, and that is all it is asked.
        IdentityCase{{"files of two tmpfs"}, regularFile(tmpfs, 5), regularFile(makedev(0, 41), 5), false, 4}));

// Fourteen layers of three mapped devices, each listing all three of the layer beneath: walked
// path by path, that is 3^14 paths.
TEST(ReadBack, NeverCannotTellWithoutAReason)
{
    // An empty error code means no error, so kept as it is it would make an unknown answer look
    // like a known one. It is replaced by a reason of its own, and whyUnknown() stays a reliable
    // test.
    const ReadBack unexplained = ReadBack::cannotTell(std::error_code{});

    EXPECT_EQ(unexplained.whyUnknown(), guardError(GuardError::unexplained));
    EXPECT_FALSE(unexplained.readsBack());
    // Both answers say false to readsBack(), so equality has to take the reason into account. The
    // rows that expect acceptance rely on this.
    EXPECT_FALSE(unexplained == ReadBack::told(false));
}

// Checks the cost of a walk as well as its result: devices reached by many paths must be
// remembered, not walked again for each path.
TEST(ReadBack, WalksADeviceMetManyTimesOnlyOnce)
{
    // Fourteen mapped layers, then sda2 and sda, stay within the limit on depth that the rows
    // above test, so the answer is a refusal and not an unknown.
    constexpr unsigned int layers = 14;
    constexpr unsigned int width = 3;
    DescribedKernel kernel;
    standardMachine(kernel);
    for (unsigned int layer = 0; layer < layers; ++layer) {
        for (unsigned int device = 0; device < width; ++device) {
            std::vector<dev_t> beneath;
            for (unsigned int next = 0; next < width; ++next) {
                // Devices are numbered row by row: layer 0 has 253:0 to 253:2, and each of those
                // lists 253:3 to 253:5. The last layer lists sda2 three times over, so the same
                // device also turns up repeatedly within one list.
                beneath.push_back(layer + 1 == layers ? sda2 : makedev(253, (layer + 1) * width + next));
            }
            kernel.beneath(makedev(253, layer * width + device), {mappedOnto(beneath)});
        }
    }
    // The output is the disk beneath sda2, which can be reached just from the bottom layer, so the
    // walk has to go all the way down.
    between(kernel, blockDevice(makedev(253, 0)), blockDevice(sda));

    const ReadBack answer = wouldReadBack(kernel, resultsDescriptor, outputDescriptor);

    EXPECT_FALSE(answer.whyUnknown()) << answer.whyUnknown().message();
    EXPECT_TRUE(answer.readsBack());
    // From 253:0 there are 1 + 13 * 3 = 40 mapped devices to meet, against more than four million
    // paths. The limit leaves plenty of room for several questions about a device and still fails
    // a walk by paths.
    EXPECT_LT(kernel.questions(), 1000U);
}

TEST(ReadBackOnThisSystem, SeesTheMasterOfTheResultsTerminal)
{
    const Terminal terminal;
    // Some systems offer no pseudo-terminals. That says nothing about the rule, so the test is
    // skipped with the reason and does not fail.
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }

    // The slave is read and the master written, in that order of arguments: results first, output
    // second.
    const ReadBack answer = wouldReadBack(systemKernel(), terminal.slave.get(), terminal.master.get());

    EXPECT_FALSE(answer.whyUnknown()) << answer.whyUnknown().message();
    EXPECT_TRUE(answer.readsBack()) << "what the master is given is the slave's input";
}

TEST(ReadBackOnThisSystem, LetsATerminalBeBothResultsAndOutputAndAnotherTerminalsMasterBeOutput)
{
    const Terminal terminal;
    const Terminal another;
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The check above speaks for pseudo-terminals in general; the second one may still fail to
    // open. Without it the last expectation would be put to a closed descriptor and prove nothing.
    ASSERT_GE(another.slave.get(), 0) << "no second pseudo-terminal to be had";
    // Opens the same terminal a second time by name, for writing only, as when a program's output
    // goes to the terminal it reads from. O_NOCTTY keeps the open from making it the controlling
    // terminal of the test.
    const Descriptor output{::open(terminal.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(output.get(), 0);

    EXPECT_FALSE(wouldReadBack(systemKernel(), terminal.slave.get(), output.get()).readsBack())
        << "what a terminal is given is shown";
    // Both masters have the same device number, so this holds only if the real kernel is asked
    // which slave belongs to the master.
    EXPECT_FALSE(wouldReadBack(systemKernel(), terminal.slave.get(), another.master.get()).readsBack());
}

TEST(ReadBackOnThisSystem, SeesAPipeThatIsBothResultsAndOutput)
{
    std::array<int, 2> ends{};
    // Has to succeed before the two numbers are handed on, since a failed call leaves the array
    // with the zeros it began with, and 0 is standard input.
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const Descriptor readingEnd{ends[0]};
    const Descriptor writingEnd{ends[1]};
    const Descriptor elsewhere{::open("/dev/null", O_WRONLY | O_CLOEXEC)};

    // The two ends are different descriptors of one pipe and report the same file system and
    // inode, so identity is enough to see it. Whatever went into the writing end would come out of
    // the reading end.
    EXPECT_TRUE(wouldReadBack(systemKernel(), readingEnd.get(), writingEnd.get()).readsBack());
    EXPECT_FALSE(wouldReadBack(systemKernel(), readingEnd.get(), elsewhere.get()).readsBack());
}

TEST(ReadBackOnThisSystem, SeesTheSameRegularFileWhateverItHolds)
{
    const TempDir dir;
    // The verdict must come from which file it is and not from what it holds, so an empty file is
    // refused just like one with words in it.
    for (const std::string contents : {"Molasses Thunder\n", ""}) {
        SCOPED_TRACE(contents.empty() ? "an empty file" : "a file of two words");
        const auto path = dir.write("results.txt", contents);
        const Descriptor results{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        // Opened without O_TRUNC, so the contents stay as written, and with O_APPEND, as a shell
        // does for >>.
        const Descriptor output{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
        // The same file again, so the way it is opened is the one thing that sets it apart from
        // the output above.
        const Descriptor readOnly{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        // Has the same contents as the results file but is a file of its own, which shows that
        // equal contents do not count as being the same file.
        const Descriptor otherFile{::open(dir.write("other.txt", contents).c_str(), O_WRONLY | O_CLOEXEC)};
        // A closed output counts as accepted, so a failed open would show up below as a wrong
        // verdict. Stopping here names the real cause.
        ASSERT_GE(output.get(), 0);

        const ReadBack same = wouldReadBack(systemKernel(), results.get(), output.get());
        EXPECT_FALSE(same.whyUnknown()) << same.whyUnknown().message();
        EXPECT_TRUE(same.readsBack());
        // The file is the one being read, as in the refusal just above, but nothing can get into
        // it by this descriptor.
        EXPECT_FALSE(wouldReadBack(systemKernel(), results.get(), readOnly.get()).readsBack())
            << "nothing is written through a read-only descriptor";
        EXPECT_FALSE(wouldReadBack(systemKernel(), results.get(), otherFile.get()).readsBack());
    }
}

}  // namespace
