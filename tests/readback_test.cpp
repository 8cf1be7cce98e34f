#include "readback.h"

#include "describedkernel.h"
#include "descriptor.h"
#include "tablerow.h"
#include "tempdir.h"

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

constexpr int resultsDescriptor = 3;
constexpr int outputDescriptor = 1;

// The machine every row starts from: a disk sda with two partitions, the first holding the
// root file system and on it /img, which loop0 shows whole (1 MiB) and which holds a table of
// two partitions of 256 KiB, at 64 KiB and at 512 KiB.
const dev_t sda = makedev(8, 0);
const dev_t sda1 = makedev(8, 1);
const dev_t sda2 = makedev(8, 2);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t loop2 = makedev(7, 2);
const dev_t loop0p1 = makedev(259, 0);
const dev_t loop0p2 = makedev(259, 1);
const dev_t tmpfs = makedev(0, 40);
constexpr ino_t img = 100;
const FileStatus image = regularFile(sda1, img);

void standardMachine(DescribedKernel& kernel)
{
    kernel.disk(sda, 2'000'000);
    kernel.partition(sda1, sda, 2048, 1'000'000);
    kernel.partition(sda2, sda, 1'002'048, 900'000);
    kernel.disk(sdb, 1000);
    kernel.file("/img", {image});
    kernel.file("/dev/sdb", {blockDevice(sdb)});
    kernel.file("/dev/loop0", {blockDevice(loop0)});
    kernel.loopDevice(loop0, "/img", 0, 2048);
    kernel.partition(loop0p1, loop0, 128, 512);
    kernel.partition(loop0p2, loop0, 1024, 512);
}

// Reading from and writing to these, on the standard machine.
void between(DescribedKernel& kernel, const FileStatus& read, const FileStatus& written)
{
    kernel.open(resultsDescriptor, read, false);
    kernel.open(outputDescriptor, written, true);
}

// A chain of mapped devices 253:0, 253:1, ... of the given length, the last lying on bottom.
void mappedChain(DescribedKernel& kernel, unsigned int length, dev_t bottom)
{
    for (unsigned int layer = 0; layer < length; ++layer) {
        kernel.mapped(makedev(253, layer), {layer + 1 == length ? bottom : makedev(253, layer + 1)});
    }
}

enum class Verdict { plays, refused, unknown };

struct RuleCase : tables::Described {
    std::function<void(DescribedKernel&)> describe;
    Verdict verdict;
    // For an unknown verdict, the reason's message.
    std::string reason{};
};

class ReadBackRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ReadBackRule, RefusesExactlyTheOutputsThatReachTheResults)
{
    const RuleCase& c = GetParam();
    DescribedKernel kernel;
    standardMachine(kernel);
    c.describe(kernel);

    const ReadBack answer = wouldReadBack(kernel, resultsDescriptor, outputDescriptor);

    switch (c.verdict) {
    case Verdict::plays:
        EXPECT_FALSE(answer.unknown) << answer.unknown.message();
        EXPECT_FALSE(answer.readsBack);
        break;
    case Verdict::refused:
        EXPECT_FALSE(answer.unknown) << answer.unknown.message();
        EXPECT_TRUE(answer.readsBack);
        break;
    case Verdict::unknown:
        ASSERT_TRUE(answer.unknown);
        EXPECT_EQ(answer.unknown.message(), c.reason);
        break;
    }
}

// Loop devices over /img showing these bytes of it.
void windows(DescribedKernel& kernel, std::uint64_t firstOffset, std::uint64_t firstSectors, std::uint64_t secondOffset,
             std::uint64_t secondSectors)
{
    kernel.loopDevice(loop1, "/img", firstOffset, firstSectors);
    kernel.loopDevice(loop2, "/img", secondOffset, secondSectors);
}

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
                    // The first partition ends at 320 KiB: a size read as bytes would end it at 64.5 KiB.
                    RuleCase{{"a partition, writing to a window on its last sectors"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/img", 300 << 10, 8);
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition whose start is missing, writing to a window past its end"},
                             [](DescribedKernel& k) {
                                 k.attribute(loop0p1, "start", Answer<std::string>::none());
                                 k.loopDevice(loop1, "/img", 900 << 10, 8);
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition whose start is no number, writing to a window past its end"},
                             [](DescribedKernel& k) {
                                 k.attribute(loop0p1, "start", {"0x0"});
                                 k.loopDevice(loop1, "/img", 900 << 10, 8);
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition whose size is missing, writing to a window past its end"},
                             [](DescribedKernel& k) {
                                 k.attribute(loop0p1, "size", Answer<std::string>::none());
                                 k.loopDevice(loop1, "/img", 900 << 10, 8);
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition, writing to a window past its end"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/img", 900 << 10, 8);
                                 between(k, blockDevice(loop0p1), blockDevice(loop1));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to the window that follows it"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 1, 512, 1);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to the window it follows"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 1, 512, 1);
                                 between(k, blockDevice(loop2), blockDevice(loop1));
                             },
                             Verdict::plays},
                    RuleCase{{"a window, writing to one that overlaps its end"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 2, 512, 2);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    RuleCase{{"a window, writing to one that overlaps its start"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 2, 512, 2);
                                 between(k, blockDevice(loop2), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a window, writing to one within it"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 8, 1024, 2);
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused},
                    // losetup --sizelimit 1000 makes a device of one sector.
                    RuleCase{{"a window limited to 1000 bytes, writing to one from byte 512"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 1, 512, 1);
                                 k.attribute(loop1, "loop/sizelimit", {"1000"});
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::plays},
                    RuleCase{{"a window from byte 512, writing to one limited to 1000 bytes"},
                             [](DescribedKernel& k) {
                                 windows(k, 0, 1, 512, 1);
                                 k.attribute(loop1, "loop/sizelimit", {"1000"});
                                 between(k, blockDevice(loop2), blockDevice(loop1));
                             },
                             Verdict::plays},
                    RuleCase{{"a window to the end of its file of no known size, writing to a later window"},
                             [](DescribedKernel& k) {
                                 windows(k, 4096, 0, 8192, 1);
                                 k.attribute(loop1, "size", Answer<std::string>::none());
                                 between(k, blockDevice(loop1), blockDevice(loop2));
                             },
                             Verdict::refused}));

INSTANTIATE_TEST_SUITE_P(
    LoopAndMappedDevices, ReadBackRule,
    testing::Values(RuleCase{{"a loop over a loop device, writing to the image beneath both"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/dev/loop0", 0, 2048);
                                 between(k, blockDevice(loop1), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop over a block device, writing to that device"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/dev/sdb", 0, 1000);
                                 between(k, blockDevice(loop1), blockDevice(sdb));
                             },
                             Verdict::refused},
                    RuleCase{{"a loop device sysfs tells nothing of, writing to the file it names itself"},
                             [](DescribedKernel& k) {
                                 k.loopStatusOf(resultsDescriptor, {LoopStatus{sda1, img, 0, 0, 0}});
                                 between(k, blockDevice(makedev(7, 5)), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop device sysfs tells nothing of, over a block device it names itself"},
                             [](DescribedKernel& k) {
                                 k.loopStatusOf(resultsDescriptor, {LoopStatus{makedev(0, 5), 42, sdb, 0, 0}});
                                 between(k, blockDevice(makedev(7, 5)), blockDevice(sdb));
                             },
                             Verdict::refused},
                    RuleCase{{"a partition of a loop device whose image was deleted, writing to a link kept to it"},
                             [](DescribedKernel& k) {
                                 k.attribute(loop0, "loop/backing_file", {"/img (deleted)"});
                                 k.loopStatusOf(resultsDescriptor, {LoopStatus{sda1, img, 0, 0, 0}});
                                 between(k, blockDevice(loop0p1), image);
                             },
                             Verdict::refused},
                    RuleCase{{"a loop device over a deleted file, which it is not asked about"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/dev/loop2", 0, 2048);
                                 k.file("/dev/loop2", {blockDevice(loop2)});
                                 k.loopDevice(loop2, "/gone (deleted)", 0, 2048);
                                 between(k, blockDevice(loop1), regularFile(sda1, 300));
                             },
                             Verdict::unknown,
                             "No such file or directory"},
                    RuleCase{{"a loop device over a file that cannot be found"},
                             [](DescribedKernel& k) {
                                 k.loopDevice(loop1, "/missing", 0, 2048);
                                 between(k, blockDevice(loop1), regularFile(sda1, 300));
                             },
                             Verdict::unknown,
                             "No such file or directory"},
                    RuleCase{{"a mapped device, writing to the second device beneath it"},
                             [](DescribedKernel& k) {
                                 k.mapped(makedev(253, 0), {sdb, sda2});
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(sda2));
                             },
                             Verdict::refused},
                    RuleCase{{"a mapped device, writing to the whole of a partition beneath it"},
                             [](DescribedKernel& k) {
                                 k.mapped(makedev(253, 0), {loop0p2});
                                 windows(k, 700 << 10, 1, 0, 1);
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(loop1));
                             },
                             Verdict::refused},
                    RuleCase{{"a mapped device, writing to a device it does not list"},
                             [](DescribedKernel& k) {
                                 k.mapped(makedev(253, 0), {sdb, sda2});
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(makedev(8, 32)));
                             },
                             Verdict::plays},
                    RuleCase{{"five mapped layers, writing to the device at the bottom"},
                             [](DescribedKernel& k) {
                                 mappedChain(k, 5, sdb);
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(sdb));
                             },
                             Verdict::refused},
                    RuleCase{{"forty mapped layers"},
                             [](DescribedKernel& k) {
                                 mappedChain(k, 40, sdb);
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(sdb));
                             },
                             Verdict::unknown,
                             "Too many layers of devices"},
                    RuleCase{{"mapped devices that list each other"},
                             [](DescribedKernel& k) {
                                 k.mapped(makedev(253, 0), {makedev(253, 1)});
                                 k.mapped(makedev(253, 1), {makedev(253, 0)});
                                 between(k, blockDevice(makedev(253, 0)), blockDevice(sdb));
                             },
                             Verdict::plays}));

INSTANTIATE_TEST_SUITE_P(
    WhatTheKernelCannotTell, ReadBackRule,
    testing::Values(
        RuleCase{{"no sysfs entry, writing to another node of the device"},
                 [](DescribedKernel& k) { between(k, blockDevice(makedev(8, 48)), blockDevice(makedev(8, 48))); },
                 Verdict::refused},
        RuleCase{{"no sysfs entry, writing to another device"},
                 [](DescribedKernel& k) { between(k, blockDevice(makedev(8, 48)), blockDevice(makedev(8, 64))); },
                 Verdict::plays},
        RuleCase{{"no descriptor to spare for an attribute"},
                 [](DescribedKernel& k) {
                     k.attribute(sda1, "partition", Answer<std::string>::failed(EMFILE));
                     between(k, regularFile(sda1, 10), regularFile(sda1, 11));
                 },
                 Verdict::unknown,
                 "Too many open files"},
        RuleCase{{"a list of the devices beneath that cannot be read"},
                 [](DescribedKernel& k) {
                     k.directory(makedev(253, 0), "slaves", Answer<std::vector<std::string>>::failed(EIO));
                     between(k, blockDevice(makedev(253, 0)), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "Input/output error"},
        RuleCase{{"a file that cannot be asked about"},
                 [](DescribedKernel& k) {
                     k.loopDevice(loop1, "/img", 0, 2048);
                     k.file("/img", Answer<FileStatus>::failed(ENOMEM));
                     between(k, blockDevice(loop1), regularFile(sda1, 300));
                 },
                 Verdict::unknown,
                 "Cannot allocate memory"},
        RuleCase{{"a partition whose disk is read short"},
                 [](DescribedKernel& k) {
                     k.attribute(loop0p1, "../dev", {"7:"});
                     between(k, blockDevice(loop0p1), regularFile(sda1, 300));
                 },
                 Verdict::unknown,
                 "A device beneath is not named"},
        RuleCase{{"a device listed beneath without its number"},
                 [](DescribedKernel& k) {
                     k.directory(makedev(253, 0), "slaves", {std::vector<std::string>{".", "..", "sdq"}});
                     between(k, blockDevice(makedev(253, 0)), blockDevice(sdb));
                 },
                 Verdict::unknown,
                 "A device beneath is not named"},
        RuleCase{{"a loop device that cannot tell its status"},
                 [](DescribedKernel& k) {
                     k.loopStatusOf(resultsDescriptor, Answer<LoopStatus>::failed(EIO));
                     between(k, blockDevice(loop0), regularFile(sda1, 300));
                 },
                 Verdict::unknown,
                 "Input/output error"}));

// A pseudo-terminal slave, as devpts number 0:25 numbers its files.
const dev_t devpts = makedev(0, 25);
const FileStatus slave = characterDevice(makedev(136, 3), devpts, 6);
const FileStatus master = characterDevice(makedev(5, 2));

INSTANTIATE_TEST_SUITE_P(
    Terminals, ReadBackRule,
    testing::Values(RuleCase{{"a terminal, writing to its master"},
                             [](DescribedKernel& k) {
                                 k.peerOf(outputDescriptor, {slave});
                                 between(k, slave, master);
                             },
                             Verdict::refused},
                    RuleCase{{"a terminal, writing to the master of the same number in another devpts"},
                             [](DescribedKernel& k) {
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 3), makedev(0, 26), 6)});
                                 between(k, slave, master);
                             },
                             Verdict::plays},
                    RuleCase{{"a terminal, writing to another terminal's master"},
                             [](DescribedKernel& k) {
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 4), devpts, 7)});
                                 between(k, slave, master);
                             },
                             Verdict::plays},
                    RuleCase{{"a terminal as both results and output"},
                             [](DescribedKernel& k) { between(k, slave, slave); },
                             Verdict::plays},
                    RuleCase{{"a terminal, writing to its master with no descriptor to spare"},
                             [](DescribedKernel& k) {
                                 k.peerOf(outputDescriptor, Answer<FileStatus>::failed(EMFILE));
                                 between(k, slave, master);
                             },
                             Verdict::unknown,
                             "Too many open files"},
                    RuleCase{{"/dev/tty, writing to the master of the terminal behind it"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {makedev(136, 3)});
                                 k.peerOf(outputDescriptor, {slave});
                                 between(k, characterDevice(makedev(5, 0)), master);
                             },
                             Verdict::refused},
                    RuleCase{{"/dev/console, writing to the master of the terminal behind it"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {makedev(136, 3)});
                                 k.peerOf(outputDescriptor, {slave});
                                 between(k, characterDevice(makedev(5, 1)), master);
                             },
                             Verdict::refused},
                    RuleCase{{"/dev/tty, writing to another terminal's master"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {makedev(136, 3)});
                                 k.peerOf(outputDescriptor, {characterDevice(makedev(136, 4), devpts, 7)});
                                 between(k, characterDevice(makedev(5, 0)), master);
                             },
                             Verdict::plays},
                    RuleCase{{"/dev/tty, writing to the terminal behind it"},
                             [](DescribedKernel& k) {
                                 k.terminalBehind(resultsDescriptor, {makedev(136, 3)});
                                 between(k, characterDevice(makedev(5, 0)), slave);
                             },
                             Verdict::plays}));

TEST(ReadBack, AsksNothingMoreOfFilesOnAFileSystemWithNoDevice)
{
    DescribedKernel kernel;
    between(kernel, regularFile(tmpfs, 5), regularFile(tmpfs, 6));

    EXPECT_FALSE(wouldReadBack(kernel, resultsDescriptor, outputDescriptor).readsBack);
    EXPECT_EQ(kernel.questions(), 2U) << "only the two descriptors are asked about";
}

// Fourteen layers of three mapped devices, each listing all three of the layer beneath: walked
// path by path, that is 3^14 paths.
TEST(ReadBack, WalksADeviceMetManyTimesOnlyOnce)
{
    constexpr unsigned int layers = 14;
    constexpr unsigned int width = 3;
    DescribedKernel kernel;
    standardMachine(kernel);
    for (unsigned int layer = 0; layer < layers; ++layer) {
        for (unsigned int device = 0; device < width; ++device) {
            std::vector<dev_t> beneath;
            for (unsigned int next = 0; next < width; ++next) {
                beneath.push_back(layer + 1 == layers ? sda2 : makedev(253, (layer + 1) * width + next));
            }
            kernel.mapped(makedev(253, layer * width + device), beneath);
        }
    }
    between(kernel, blockDevice(makedev(253, 0)), blockDevice(sda));

    const ReadBack answer = wouldReadBack(kernel, resultsDescriptor, outputDescriptor);

    EXPECT_FALSE(answer.unknown) << answer.unknown.message();
    EXPECT_TRUE(answer.readsBack);
    EXPECT_LT(kernel.questions(), 1000U);
}

// A pseudo-terminal of this system: its master, and its slave opened for reading as a results
// file is.
struct Terminal {
    Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::string name = master.get() >= 0 && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0
                           ? ::ptsname(master.get())
                           : "";
    Descriptor slave{name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
};

TEST(ReadBackOnThisSystem, SeesTheMasterOfTheResultsTerminal)
{
    const Terminal terminal;
    ASSERT_GE(terminal.slave.get(), 0) << "no pseudo-terminal to be had";

    const ReadBack answer = wouldReadBack(systemKernel(), terminal.slave.get(), terminal.master.get());

    EXPECT_FALSE(answer.unknown) << answer.unknown.message();
    EXPECT_TRUE(answer.readsBack) << "what the master is given is the slave's input";
}

TEST(ReadBackOnThisSystem, LetsATerminalBeBothResultsAndOutputAndAnotherTerminalsMasterBeOutput)
{
    const Terminal terminal;
    const Terminal another;
    ASSERT_GE(terminal.slave.get(), 0) << "no pseudo-terminal to be had";
    ASSERT_GE(another.slave.get(), 0) << "no second pseudo-terminal to be had";
    const Descriptor output{::open(terminal.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC)};
    ASSERT_GE(output.get(), 0);

    EXPECT_FALSE(wouldReadBack(systemKernel(), terminal.slave.get(), output.get()).readsBack)
        << "what a terminal is given is shown";
    EXPECT_FALSE(wouldReadBack(systemKernel(), terminal.slave.get(), another.master.get()).readsBack);
}

TEST(ReadBackOnThisSystem, SeesAPipeThatIsBothResultsAndOutput)
{
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const Descriptor readingEnd{ends[0]};
    const Descriptor writingEnd{ends[1]};
    const Descriptor elsewhere{::open("/dev/null", O_WRONLY | O_CLOEXEC)};

    EXPECT_TRUE(wouldReadBack(systemKernel(), readingEnd.get(), writingEnd.get()).readsBack);
    EXPECT_FALSE(wouldReadBack(systemKernel(), readingEnd.get(), elsewhere.get()).readsBack);
}

TEST(ReadBackOnThisSystem, SeesTheSameRegularFileWhateverItHolds)
{
    const TempDir dir;
    for (const std::string contents : {"Molasses Thunder\n", ""}) {
        SCOPED_TRACE(contents.empty() ? "an empty file" : "a file of two words");
        const auto path = dir.write("results.txt", contents);
        const Descriptor results{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        const Descriptor output{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
        const Descriptor readOnly{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        const Descriptor otherFile{::open(dir.write("other.txt", contents).c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_GE(output.get(), 0);

        const ReadBack same = wouldReadBack(systemKernel(), results.get(), output.get());
        EXPECT_FALSE(same.unknown) << same.unknown.message();
        EXPECT_TRUE(same.readsBack);
        EXPECT_FALSE(wouldReadBack(systemKernel(), results.get(), readOnly.get()).readsBack)
            << "nothing is written through a read-only descriptor";
        EXPECT_FALSE(wouldReadBack(systemKernel(), results.get(), otherFile.get()).readsBack);
    }
}

}  // namespace
