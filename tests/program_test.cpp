// The race program run as a process, as a script would run it.

#include "childprocess.h"
#include "layeredrun.h"
#include "loopdevice.h"
#include "needs.h"
#include "programs.h"
#include "raceprogram.h"
#include "tablerow.h"
#include "tempdir.h"
#include "transcriptmodel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <linux/major.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The whole transcript for the seven words of race.txt (sevenWords), race by race: the late
// bettor Wolpa gives verdicts in the third to fifth races only.
const std::vector<std::string> sevenRaces{
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\n",
    "Winner: TurtlePower\nZibbo loses.\nKep loses.\nTrunx wins!\n",
    "Winner: RunsLikeACow\nZibbo wins!\nKep loses.\nTrunx loses.\nWolpa loses.\n",
    "Winner: GreasedLightning\nZibbo loses.\nKep loses.\nTrunx loses.\nWolpa wins!\n",
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\nWolpa loses.\n",
    "Winner: Molasses\nZibbo loses.\nKep wins!\nTrunx loses.\n",
    "Winner: Thunder\nZibbo loses.\nKep loses.\nTrunx loses.\n",
};

std::string firstRaces(std::size_t count)
{
    std::string transcript;
    for (std::size_t i = 0; i < count; ++i) {
        transcript += sevenRaces.at(i);
    }
    return transcript;
}

std::string firstWords(std::size_t count)
{
    std::string words;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t end = sevenWords.find('\n', start) + 1;
        words += sevenWords.substr(start, end - start);
        start = end;
    }
    return words;
}

void expectOutcome(const Outcome& outcome, const std::string& out, const std::string& err, int exitStatus)
{
    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.signal, 0) << "the program was ended by a signal";
    EXPECT_EQ(outcome.out, out);
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(outcome.exitStatus, exitStatus);
}

TEST(RaceProgram, PlaysTheBundledResultsFileByDefault)
{
    const Outcome outcome = runProgram(raceProgram, {.args = {}, .workingDir = sourceDir});

    expectOutcome(outcome, firstRaces(7), "", 0);
    EXPECT_EQ(readBytes(sourceDir / "race.txt"), sevenWords) << "the tests' seven words are not the bundled ones";
}

class RaceProgramWords : public testing::TestWithParam<std::size_t> {};

TEST_P(RaceProgramWords, GivesTheVerdictsOfTheBettorsAttachedAtEachRace)
{
    const std::size_t words = GetParam();
    const TempDir dir;
    dir.write("results.txt", firstWords(words));

    const Outcome outcome = runProgram(raceProgram, {.args = {"results.txt"}, .workingDir = dir.path()});

    expectOutcome(outcome, firstRaces(words), "", 0);
}

INSTANTIATE_TEST_SUITE_P(OneToSevenWords, RaceProgramWords, testing::Range<std::size_t>(1, 8));

struct RunCase : tables::Described {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitStatus;
    // The most stack the program may use, in bytes, with a bare environment; 0 for no limit.
    std::size_t stackLimit = 0;
};

// Each case runs in a fresh directory holding seven.txt (the seven-word example), one.txt
// (the single word Thunder), empty.txt, blank.txt (whitespace only) and the directory stable.
class RaceProgramRuns : public testing::TestWithParam<RunCase> {};

TEST_P(RaceProgramRuns, WritesTheExpectedTranscriptErrorsAndStatus)
{
    const RunCase& c = GetParam();
    if (sanitized && c.stackLimit != 0) {
        GTEST_SKIP() << "the sanitizers' runtime needs far more stack than the program";
    }
    const TempDir dir;
    dir.write("seven.txt", sevenWords);
    dir.write("one.txt", "Thunder");
    dir.write("empty.txt", "");
    dir.write("blank.txt", " \r\n\t\n");
    std::filesystem::create_directory(dir.path() / "stable");

    const Outcome outcome = runProgram(
        raceProgram,
        {.args = c.args, .workingDir = dir.path(), .bareEnvironment = c.stackLimit != 0, .stackLimit = c.stackLimit});

    expectOutcome(outcome, c.out, c.err, c.exitStatus);
}

const std::string oneRace = "Winner: Thunder\nZibbo loses.\nKep loses.\nTrunx loses.\n";

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RaceProgramRuns,
    testing::Values(
        RunCase{{"the seven-word example"}, {"seven.txt"}, firstRaces(7), "", 0},
        RunCase{{"only the first argument names the results file"}, {"one.txt", "seven.txt"}, oneRace, "", 0},
        RunCase{{"an empty file is a run of no races"}, {"empty.txt"}, "", "", 0},
        RunCase{{"a file of whitespace is a run of no races"}, {"blank.txt"}, "", "", 0},
        RunCase{{"no race.txt in the working directory"},
                {},
                "",
                "race: cannot open results file 'race.txt': No such file or directory\n",
                1},
        RunCase{{"a missing file"},
                {"missing.txt"},
                "",
                "race: cannot open results file 'missing.txt': No such file or directory\n",
                1},
        RunCase{{"the empty path"}, {""}, "", "race: cannot open results file '': No such file or directory\n", 1},
        RunCase{{"a directory"}, {"stable"}, "", "race: cannot read results file 'stable': Is a directory\n", 1},
        RunCase{{"the seven-word example on a 16 KiB stack"}, {"seven.txt"}, firstRaces(7), "", 0, smallStack},
        RunCase{{"a missing file on a 16 KiB stack"},
                {"missing.txt"},
                "",
                "race: cannot open results file 'missing.txt': No such file or directory\n",
                1,
                smallStack}));

struct RedirectionCase : tables::Described {
    // Run by bash in a directory holding seven.txt, old.txt and empty.txt, with $0 the program;
    // exec makes the program itself the child whose status the harness reads.
    std::string command;
    std::string err;
    int exitStatus;
    std::string seven;    // what seven.txt holds afterwards
    std::string old;      // and old.txt
    std::string empty{};  // and empty.txt
};

class RaceProgramRedirections : public testing::TestWithParam<RedirectionCase> {};

TEST_P(RaceProgramRedirections, RefuseOnlyAnOutputThatWouldFeedTheResults)
{
    const RedirectionCase& c = GetParam();
    if (c.command.find("prlimit") != std::string::npos) {
        if (sanitized) {
            GTEST_SKIP() << "the sanitizers' runtime tells readable memory through a pipe of its own";
        }
        if (const std::string why = whyNotInstalled({programs::prlimit}); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;
    const auto seven = dir.write("seven.txt", sevenWords);
    const auto old = dir.write("old.txt", "old\n");
    const auto empty = dir.write("empty.txt", "");

    // A program that fed on its own transcript would otherwise fill the disk until it was ended.
    const Outcome outcome = runProgram(
        "/bin/bash",
        {.args = {"-c", c.command, raceProgram.string()}, .workingDir = dir.path(), .fileSizeLimit = 1U << 20U});

    expectOutcome(outcome, "", c.err, c.exitStatus);
    EXPECT_EQ(readBytes(seven), c.seven);
    EXPECT_EQ(readBytes(old), c.old);
    EXPECT_EQ(readBytes(empty), c.empty);
}

INSTANTIATE_TEST_SUITE_P(
    Shell, RaceProgramRedirections,
    testing::Values(
        RedirectionCase{{"appending to the results file"},
                        R"(exec "$0" seven.txt >> seven.txt)",
                        "race: results file 'seven.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"the results file opened for reading and writing"},
                        R"(exec "$0" seven.txt 1<> seven.txt)",
                        "race: results file 'seven.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"the results file as standard input, appended to"},
                        R"(exec "$0" /dev/stdin < seven.txt >> seven.txt)",
                        "race: results file '/dev/stdin' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"a FIFO opened for reading and writing"},
                        R"(mkfifo fifo && exec "$0" fifo 1<> fifo)",
                        "race: results file 'fifo' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"one pipe as standard input and output"},
                        R"(exec "$0" /dev/stdin < <(cat seven.txt) > /dev/stdin)",
                        "race: results file '/dev/stdin' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"standard output's own pipe as the results"},
                        R"(exec "$0" /dev/stdout)",
                        "race: results file '/dev/stdout' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        // Opening /dev/stdin opens the file anew, at its start.
        RedirectionCase{{"the results file as standard input, after the shell has read a line of it"},
                        R"({ read -r word; exec "$0" /dev/stdin > old.txt; } < seven.txt)",
                        "",
                        0,
                        sevenWords,
                        firstRaces(7)},
        RedirectionCase{{"appending to another file"},
                        R"(exec "$0" seven.txt >> old.txt)",
                        "",
                        0,
                        sevenWords,
                        "old\n" + firstRaces(7)},
        RedirectionCase{
            {"writing over another file"}, R"(exec "$0" seven.txt > old.txt)", "", 0, sevenWords, firstRaces(7)},
        RedirectionCase{{"appending to an empty results file"},
                        R"(exec "$0" empty.txt >> empty.txt)",
                        "race: results file 'empty.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        RedirectionCase{{"an empty results file opened for reading and writing"},
                        R"(exec "$0" empty.txt 1<> empty.txt)",
                        "race: results file 'empty.txt' is also standard output\n",
                        1,
                        sevenWords,
                        "old\n"},
        // The shell empties the file before the program starts, and the run says so.
        RedirectionCase{{"writing over the results file"},
                        R"(exec "$0" seven.txt > seven.txt)",
                        "race: results file 'seven.txt' is also standard output\n",
                        1,
                        "",
                        "old\n"},
        RedirectionCase{
            {"/dev/null as results and output"}, R"(exec "$0" /dev/null > /dev/null)", "", 0, sevenWords, "old\n"},
        // Identity decides these: no descriptor is needed beyond the results'.
        RedirectionCase{{"writing over another file with no descriptor to spare"},
                        R"(exec prlimit --nofile=4 "$0" seven.txt > old.txt)",
                        "",
                        0,
                        sevenWords,
                        firstRaces(7)},
        RedirectionCase{{"writing to a pipe with no descriptor to spare"},
                        R"(set -o pipefail; prlimit --nofile=4 "$0" seven.txt | cat > old.txt)",
                        "",
                        0,
                        sevenWords,
                        firstRaces(7)}));

// The size of the images behind the loop devices of the tests.
constexpr std::size_t imageSize = std::size_t{64} << 10U;

// A small sparse file holding the given bytes, for a loop device to show.
std::filesystem::path makeImage(const TempDir& dir, const std::string& name, const std::string& bytes)
{
    const auto image = dir.write(name, bytes);
    std::filesystem::resize_file(image, imageSize);
    return image;
}

// What a device or file holds now, up to the size of an image, read through its own name.
std::string imageBytes(const std::filesystem::path& file)
{
    return readBytes(file).substr(0, imageSize);
}

// Whether directory is on a btrfs.
bool onBtrfs(const std::filesystem::path& directory)
{
    struct statfs kind {};
    return ::statfs(directory.c_str(), &kind) == 0 && kind.f_type == BTRFS_SUPER_MAGIC;
}

// Makes node another block device node of the device at path.
void makeSecondNode(const std::string& path, const std::filesystem::path& node)
{
    struct stat device {};
    ASSERT_EQ(::stat(path.c_str(), &device), 0);
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
}

// Runs `exec "$0" "RESULTS" OUTPUT` in bash, with $0 the program, in dir, with each variable in
// its environment, and writing no file larger than fileSizeLimit.
Outcome runOnDevices(const std::string& results, const std::string& output, const TempDir& dir,
                     const std::map<std::string, std::string>& variables, std::size_t fileSizeLimit)
{
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) {
        environment.push_back(name + "=" + value);
    }
    const std::string command = R"(exec "$0" ")" + results + "\" " + output;
    return runProgram("/bin/bash", {.args = {"-c", command, raceProgram.string()},
                                    .workingDir = dir.path(),
                                    .environment = environment,
                                    .fileSizeLimit = fileSizeLimit});
}

// Where the whole transcript goes, if the run is not refused: to $OTHER, read through its node,
// since what is written to a block device reaches the file behind it only when flushed, or to
// out.txt.
enum class Played { refused, onOtherDevice, toOutFile };

// How block devices, and the files behind loop devices, are given to the program as its results
// and its output.
struct DeviceCase : tables::Described {
    // Run by bash as `exec "$0" "RESULTS" OUTPUT`, with $0 the program, in a directory holding
    // results.img (the seven words), other.img (zeros), seven.txt (the seven words) and out.txt
    // (empty), with these in its environment: $RESULTS, a loop device on results.img;
    // $SECOND_NODE, another node of that device; $SECOND_LOOP, a second loop device on
    // results.img; $READ_ONLY_LOOP, a read-only one; and $OTHER, a loop device on other.img.
    std::string results;
    std::string output;
    Played played;
};

// What the device rows play over, in a directory of their own: results.img, the seven words
// padded with newlines to the size of an image so that the rest of it holds no word, and
// other.img, all zeros, with a loop device on each; seven.txt, the seven words; out.txt, empty.
template <typename Row>
class ResultsImages : public testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        dir.write("seven.txt", sevenWords);
        dir.write("out.txt", "");
        for (const LoopDevice* loop : {&device, &other}) {
            if (loop->path().empty()) {
                GTEST_SKIP() << loop->why();
            }
        }
    }

    // What results.img holds, and must still hold after every run.
    [[nodiscard]] std::string unchanged() const { return results; }

    // Whether the other device holds nothing but zeros, as before any run.
    [[nodiscard]] bool otherUntouched() const
    {
        return imageBytes(other.path()).find_first_not_of('\0') == std::string::npos;
    }

    TempDir dir;
    std::string results = sevenWords + std::string(imageSize - sevenWords.size(), '\n');
    std::filesystem::path resultsImage = makeImage(dir, "results.img", results);
    LoopDevice device{resultsImage};
    LoopDevice other{makeImage(dir, "other.img", "")};
};

class RaceProgramBlockDevices : public ResultsImages<DeviceCase> {};

TEST_P(RaceProgramBlockDevices, RefuseExactlyTheOutputsOnTheBytesOfTheResults)
{
    const DeviceCase& c = GetParam();
    const LoopDevice secondLoop{resultsImage};
    const LoopDevice readOnlyLoop{resultsImage, {"--read-only"}};
    for (const LoopDevice* loop : {&secondLoop, &readOnlyLoop}) {
        if (loop->path().empty()) {
            GTEST_SKIP() << loop->why();
        }
    }
    const auto secondNode = dir.path() / "second-node";
    if (c.output.find("$SECOND_NODE") != std::string::npos) {
        if (const std::string why = dir.whyNoDeviceNodes(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_NO_FATAL_FAILURE(makeSecondNode(device.path(), secondNode));
    }

    const std::map<std::string, std::string> variables{{"RESULTS", device.path()},
                                                       {"SECOND_NODE", secondNode.string()},
                                                       {"SECOND_LOOP", secondLoop.path()},
                                                       {"READ_ONLY_LOOP", readOnlyLoop.path()},
                                                       {"OTHER", other.path()}};

    const Outcome outcome = runOnDevices(c.results, c.output, dir, variables, imageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.out, "");
    if (c.played == Played::refused) {
        const std::string name = c.results.starts_with('$') ? variables.at(c.results.substr(1)) : c.results;
        EXPECT_EQ(outcome.err, "race: results file '" + name + "' is also standard output\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_TRUE(otherUntouched()) << "the other device was written to";
    } else {
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exitStatus, 0);
        const auto target =
            c.played == Played::onOtherDevice ? std::filesystem::path{other.path()} : dir.path() / "out.txt";
        EXPECT_EQ(imageBytes(target).substr(0, firstRaces(7).size()), firstRaces(7));
    }
    // Compared without gtest's diff of two whole images, which would take all the memory there is.
    for (const std::string& left : {imageBytes(device.path()), imageBytes(resultsImage)}) {
        EXPECT_TRUE(left == unchanged()) << "the results were written to, at " << firstDifference(left, unchanged());
    }
    EXPECT_EQ(readBytes(dir.path() / "seven.txt"), sevenWords);
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramBlockDevices,
    testing::Values(
        DeviceCase{{"the device opened for reading and writing"}, "$RESULTS", R"(1<> "$RESULTS")", Played::refused},
        DeviceCase{{"the device appended to"}, "$RESULTS", R"(>> "$RESULTS")", Played::refused},
        DeviceCase{{"another node of the same device"}, "$RESULTS", R"(1<> "$SECOND_NODE")", Played::refused},
        DeviceCase{{"the file behind the loop device, opened for reading and writing"},
                   "$RESULTS",
                   "1<> results.img",
                   Played::refused},
        DeviceCase{{"the file behind the loop device, appended to"}, "$RESULTS", ">> results.img", Played::refused},
        DeviceCase{{"the file behind a read-only loop device"}, "$READ_ONLY_LOOP", "1<> results.img", Played::refused},
        DeviceCase{{"a loop device on the results file"}, "results.img", R"(1<> "$RESULTS")", Played::refused},
        DeviceCase{{"a second loop device on the same file"}, "$RESULTS", R"(1<> "$SECOND_LOOP")", Played::refused},
        DeviceCase{{"another device"}, "$RESULTS", R"(1<> "$OTHER")", Played::onOtherDevice},
        DeviceCase{{"a loop device with another file as output"}, "$RESULTS", ">> out.txt", Played::toOutFile},
        DeviceCase{{"another file as results with a loop device as output"},
                   "seven.txt",
                   R"(1<> "$OTHER")",
                   Played::onOtherDevice}));

// The loop device is asked which file it shows, and the mount table which file system that file
// is on; a btrfs's files carry numbers the table does not show, and a deleted file has no name
// to ask it by.
TEST(RaceProgramDeletedImage, PlaysALoopDeviceOverADeletedImageToAFileElsewhere)
{
    const TempDir dir;
    const auto image = makeImage(dir, "results.img", sevenWords + std::string(imageSize - sevenWords.size(), '\n'));
    const LoopDevice loop{image};
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    std::filesystem::remove(image);

    const Outcome outcome = runOnDevices("$RESULTS", ">> out.txt", dir, {{"RESULTS", loop.path()}}, imageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    if (onBtrfs(dir.path())) {
        EXPECT_EQ(outcome.err, "race: cannot tell whether results file '" + loop.path() +
                                   "' is also standard output: The file behind a loop device cannot be found\n");
        EXPECT_EQ(outcome.exitStatus, 1);
    } else {
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(readBytes(dir.path() / "out.txt"), firstRaces(7));
    }
}

// The partitions of the table on a disk, added with partx, which reads the table on any kernel,
// and removed again when the object goes away, the test failing where they cannot be; why()
// says why, where partx is missing. A failure to add them, tried a few times, fails the test.
class Partitions {
public:
    explicit Partitions(const std::string& wholeDisk) : disk{wholeDisk}
    {
        if (reason = whyNotInstalled({programs::partx}); !reason.empty()) {
            return;
        }
        constexpr int tries = 3;
        Outcome added;
        for (int attempt = 0; attempt < tries; ++attempt) {
            added = runProgram("/bin/bash", {.args = {"-c", R"(exec partx --add "$0")", disk}});
            if (added.exitStatus == 0) {
                break;
            }
        }
        if (added.exitStatus != 0) {
            reason = "partx could not add the partitions of a loop device: " + added.err;
            ADD_FAILURE() << reason;
            return;
        }
        // The device directory shows a partition's node a moment after it is added.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
        while (!std::filesystem::exists(node(1)) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        if (!std::filesystem::exists(node(1))) {
            ADD_FAILURE() << "no node for " << node(1) << " 5 s after its partition was added";
        }
    }
    Partitions(const Partitions&) = delete;
    Partitions& operator=(const Partitions&) = delete;
    ~Partitions()
    {
        if (!reason.empty()) {
            return;
        }
        const Outcome deleted = runProgram("/bin/bash", {.args = {"-c", R"(exec partx --delete "$0")", disk}});
        if (deleted.exitStatus != 0) {
            ADD_FAILURE() << "could not delete the partitions of " << disk << ": " << deleted.err;
        }
    }

    // The node of partition number, as the kernel names a loop device's partitions.
    [[nodiscard]] std::string node(int number) const { return disk + "p" + std::to_string(number); }
    [[nodiscard]] const std::string& why() const { return reason; }

private:
    std::string disk;
    std::string reason;
};

// An image of a disk holding two partitions of 128 KiB, at 64 KiB and at 256 KiB, with the
// seven words at the start of the first and newlines everywhere but its table.
constexpr std::size_t layeredImageSize = std::size_t{512} << 10U;
constexpr std::size_t firstPartitionStart = std::size_t{64} << 10U;
constexpr std::size_t secondPartitionStart = std::size_t{256} << 10U;
constexpr std::size_t partitionSize = std::size_t{128} << 10U;

std::string partitionedDisk()
{
    std::string disk = diskImage(layeredImageSize, firstPartitionStart, secondPartitionStart, partitionSize);
    disk.replace(firstPartitionStart, sevenWords.size(), sevenWords);
    return disk;
}

// Where the whole transcript goes if the run is not refused: to one of the devices, read
// through its node, or to out.txt.
struct LayeredCase : tables::Described {
    // Run by bash as `exec "$0" "RESULTS" OUTPUT`, with $0 the program, in a directory holding
    // disk.img (partitionedDisk()) and out.txt (empty), with these in its environment: $DISK,
    // a loop device on disk.img; $FIRST and $SECOND, its partitions; $FIRST_NODE, another node
    // of the first partition; $OVER_DISK, a loop device on $DISK; $WINDOW and $LATER_WINDOW,
    // loop devices on disk.img showing the bytes of the first and the second partition; and
    // $LAST_SECTOR, one showing the last sector of the first.
    std::string results;
    std::string output;
    // The variable naming where the transcript goes, or out.txt; empty if the run is refused.
    std::string playedTo;
};

class RaceProgramLayeredDevices : public testing::TestWithParam<LayeredCase> {};

TEST_P(RaceProgramLayeredDevices, RefuseAnOutputThatReachesTheResultsThroughAnyLayer)
{
    const LayeredCase& c = GetParam();
    const TempDir dir;
    const std::string original = partitionedDisk();
    const auto image = dir.write("disk.img", original);
    dir.write("out.txt", "");
    const LoopDevice disk{image};
    if (disk.path().empty()) {
        GTEST_SKIP() << disk.why();
    }
    const Partitions partitions{disk.path()};
    if (!partitions.why().empty()) {
        GTEST_SKIP() << partitions.why();
    }
    const LoopDevice overDisk{disk.path()};
    const LoopDevice window{
        image, {"--offset", std::to_string(firstPartitionStart), "--sizelimit", std::to_string(partitionSize)}};
    const LoopDevice laterWindow{image, {"--offset", std::to_string(secondPartitionStart)}};
    const LoopDevice lastSector{
        image, {"--offset", std::to_string(firstPartitionStart + partitionSize - 512), "--sizelimit", "512"}};
    for (const LoopDevice* loop : {&overDisk, &window, &laterWindow, &lastSector}) {
        if (loop->path().empty()) {
            GTEST_SKIP() << loop->why();
        }
    }
    const auto firstNode = dir.path() / "first-node";
    if (c.output.find("$FIRST_NODE") != std::string::npos) {
        if (const std::string why = dir.whyNoDeviceNodes(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_NO_FATAL_FAILURE(makeSecondNode(partitions.node(1), firstNode));
    }
    const std::map<std::string, std::string> variables{{"DISK", disk.path()},
                                                       {"FIRST", partitions.node(1)},
                                                       {"SECOND", partitions.node(2)},
                                                       {"FIRST_NODE", firstNode.string()},
                                                       {"OVER_DISK", overDisk.path()},
                                                       {"WINDOW", window.path()},
                                                       {"LATER_WINDOW", laterWindow.path()},
                                                       {"LAST_SECTOR", lastSector.path()}};

    const Outcome outcome = runOnDevices(c.results, c.output, dir, variables, layeredImageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.out, "");
    const std::string firstPartition = original.substr(firstPartitionStart, partitionSize);
    if (c.playedTo.empty()) {
        const std::string name = variables.at(c.results.substr(1));
        EXPECT_EQ(outcome.err, "race: results file '" + name + "' is also standard output\n");
        EXPECT_EQ(outcome.exitStatus, 1);
        // Compared without gtest's diff of two whole images, which would take all the memory there is.
        for (const std::string& now : {readBytes(disk.path()), readBytes(image)}) {
            EXPECT_TRUE(now == original) << "the image was written to, at " << firstDifference(now, original);
        }
    } else {
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exitStatus, 0);
        const std::filesystem::path target = c.playedTo.starts_with('$')
                                                 ? std::filesystem::path{variables.at(c.playedTo.substr(1))}
                                                 : dir.path() / c.playedTo;
        EXPECT_EQ(readBytes(target).substr(0, firstRaces(7).size()), firstRaces(7));
        const std::string results = readBytes(partitions.node(1));
        EXPECT_TRUE(results == firstPartition)
            << "the results were written to, at " << firstDifference(results, firstPartition);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramLayeredDevices,
    testing::Values(
        LayeredCase{{"a loop over a loop device, writing to the image beneath both"}, "$OVER_DISK", "1<> disk.img", ""},
        LayeredCase{
            {"a loop over a loop device, writing to the loop device beneath"}, "$OVER_DISK", R"(1<> "$DISK")", ""},
        LayeredCase{{"a whole disk, writing to its partition"}, "$DISK", R"(1<> "$FIRST")", ""},
        LayeredCase{{"a partition, writing to its whole disk"}, "$FIRST", R"(>> "$DISK")", ""},
        LayeredCase{{"a partition, writing to the image behind its disk"}, "$FIRST", "1<> disk.img", ""},
        LayeredCase{{"a partition, writing to another node of its own"}, "$FIRST", R"(1<> "$FIRST_NODE")", ""},
        LayeredCase{{"a window of the image, writing to the partition it shows"}, "$WINDOW", R"(1<> "$FIRST")", ""},
        // A partition's size read in bytes rather than sectors would end it long before this.
        LayeredCase{{"a partition, writing to a window on its last sector"}, "$FIRST", R"(1<> "$LAST_SECTOR")", ""},
        LayeredCase{{"a partition, writing to its sibling"}, "$FIRST", R"(1<> "$SECOND")", "$SECOND"},
        LayeredCase{{"a partition, writing to another file"}, "$FIRST", ">> out.txt", "out.txt"},
        LayeredCase{
            {"two windows of the image that do not overlap"}, "$WINDOW", R"(1<> "$LATER_WINDOW")", "$LATER_WINDOW"}));

// The numbers of the block device at path, as sysfs writes them; empty if it cannot be asked.
std::string deviceNumbers(const std::string& path)
{
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0) {
        return "";
    }
    return std::to_string(major(device.st_rdev)) + ":" + std::to_string(minor(device.st_rdev));
}

// What a tmpfs over /sys/dev/block lists beneath the device the test's files are on, as a
// mapped device lists what it is built on, and what the run reads and writes.
struct SysfsCase : tables::Described {
    // The numbers of the device listed, or $OTHER's; empty to list nothing and tell nothing.
    std::string listedBeneath;
    // The results, as bash takes them: $RESULTS, a loop device on results.img, or a file.
    std::string results;
    // Standard output, as bash takes it.
    std::string output;
    // Why the run cannot tell, after the layer that message names, where RESULTS stands for the
    // results' device and FILESYSTEM for the device of the test's directory; empty where it is
    // refused as the results' own output.
    std::string unknownBecause;
};

class RaceProgramSysfs : public ResultsImages<SysfsCase> {};

// A private mount namespace is given a /sys/dev/block of the test's own making, as anyone may
// give a namespace of their own: nothing read through it is believed, a loop device's size
// and partitions among it.
TEST_P(RaceProgramSysfs, BelievesNoSysfsCoveredByAnotherMount)
{
    const SysfsCase& c = GetParam();
    struct stat home {};
    ASSERT_EQ(::stat(dir.path().c_str(), &home), 0);
    if (major(home.st_dev) == 0 && !c.listedBeneath.empty()) {
        GTEST_SKIP() << "the temporary directory's file system has no device of its own to list beneath";
    }
    if (major(home.st_dev) == LOOP_MAJOR && !c.listedBeneath.empty()) {
        GTEST_SKIP() << "the temporary directory's file system is on a loop device, beneath which lies its file";
    }
    if (const std::string why = whyNoPrivateMounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string script = R"script(mount -t tmpfs sysfs /sys/dev/block && mountpoint -q /sys/dev/block || exit 3
if [ -n "$2" ]; then
    mkdir -p "/sys/dev/block/$1/slaves/beneath" && echo "$2" > "/sys/dev/block/$1/slaves/beneath/dev" || exit 3
fi
exec "$0" )script" + c.results +
                               " " + c.output + "\n";
    const std::string beneath = c.listedBeneath == "$OTHER" ? deviceNumbers(other.path()) : c.listedBeneath;
    const std::string fileSystem = std::to_string(major(home.st_dev)) + ":" + std::to_string(minor(home.st_dev));

    const Outcome outcome = runWithPrivateMounts(script, dir, {"RESULTS=" + device.path(), "OTHER=" + other.path()},
                                                 imageSize, {fileSystem, beneath});

    ASSERT_NE(outcome.exitStatus, 3) << "no sysfs of the test's making: " << outcome.err;
    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.out, "");
    const std::string name = c.results == "$RESULTS" ? device.path() : c.results;
    std::string why = c.unknownBecause;
    for (const auto& [word, numbers] :
         {std::pair{"RESULTS", deviceNumbers(device.path())}, std::pair{"FILESYSTEM", fileSystem}}) {
        if (const std::size_t at = why.find(word); at != std::string::npos) {
            why.replace(at, std::string_view{word}.size(), numbers);
        }
    }
    EXPECT_EQ(outcome.err, why.empty() ? "race: results file '" + name + "' is also standard output\n"
                                       : "race: cannot tell whether results file '" + name +
                                             "' is also standard output: " + why + "\n");
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_TRUE(otherUntouched()) << "the other device was written to";
    const std::string now = imageBytes(resultsImage);
    EXPECT_TRUE(now == unchanged()) << "the results were written to, at " << firstDifference(now, unchanged());
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramSysfs,
    testing::Values(SysfsCase{{"a file of a disk that the tmpfs says is mapped onto a device, writing to that device"},
                              "$OTHER",
                              "seven.txt",
                              R"(1<> "$OTHER")",
                              "device FILESYSTEM: A part of sysfs is covered by another mount"},
                    SysfsCase{{"a file of a disk that the tmpfs says is mapped onto a device, writing to another"},
                              "259:99999",
                              "seven.txt",
                              R"(1<> "$OTHER")",
                              "device FILESYSTEM: A part of sysfs is covered by another mount"},
                    SysfsCase{{"a loop device the tmpfs tells nothing of, writing to the file behind it"},
                              "",
                              "$RESULTS",
                              "1<> results.img",
                              "device RESULTS: A part of sysfs is covered by another mount"}));

// How the files of two ext4 file systems, one on a loop device over fs.img and one on the first
// partition of a loop device over disk.img, are given to the program as its results and output.
struct FileSystemCase : tables::Described {
    // Run by bash as `exec COMMAND "$0" RESULTS OUTPUT`, with $0 the program, in a private mount
    // namespace, in a directory holding fs.img, disk.img and out.txt (empty), with these: $F,
    // the loop device over fs.img, mounted at mnt; $D, the loop device over disk.img, its first
    // partition mounted at mnt2; $FAULTS, the fault library; mnt/results.txt and
    // mnt2/results.txt, fileSystemResults; mnt/out.txt, empty.
    // What runs the program, as prlimit, or empty to run it as it is.
    std::string command;
    std::string results;
    std::string output;
    // Where the transcript lands: mnt/out.txt, out.txt, or the second partition; empty if the
    // run is refused.
    std::string playedTo;
    // The reason the read-back question could not be answered; empty if it was.
    std::string unknownBecause{};
    // The shell's words for the layer the message names, where it names one.
    std::string layer{};
};

class RaceProgramFileSystems : public testing::TestWithParam<FileSystemCase> {};

constexpr std::size_t fileSystemPartitionStart = std::size_t{1} << 20U;
constexpr std::size_t fileSystemPartitionSize = std::size_t{1} << 20U;
constexpr std::size_t besideStart = fileSystemPartitionStart + fileSystemPartitionSize;

TEST_P(RaceProgramFileSystems, RefuseAnOutputThatReachesTheResultsThroughTheirFileSystem)
{
    const FileSystemCase& c = GetParam();
    if (const std::string why = whyNoLayout({programs::losetup, programs::partx, programs::mkfsExt4, programs::e2fsck});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (c.command.starts_with("prlimit")) {
        if (sanitized) {
            GTEST_SKIP() << "the sanitizers' runtime tells readable memory through a pipe of its own";
        }
        if (const std::string why = whyNotInstalled({programs::prlimit}); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;
    dir.write("fs.img", std::string(fileSystemImageSize, '\0'));
    dir.write("disk.img", diskImage(besideStart + fileSystemPartitionSize, fileSystemPartitionStart, besideStart,
                                    fileSystemPartitionSize));
    dir.write("out.txt", "");
    // Every step but the run itself must succeed; what the run did is left in files to read.
    const std::string script = R"script(set -eu
source "$FIXTURE"
ext4_loop F fs.img
attach D disk.img
add_partitions "$D"
mkfs.ext4 -q -F -O ^has_journal "$D"p1
mkdir mnt mnt2
mount_on "$F" mnt
mount_on "$D"p1 mnt2
printf %s "$SEVEN" > mnt/results.txt
printf %s "$SEVEN" > mnt2/results.txt
: > mnt/out.txt
export F D
set +e
( exec )script" + c.command + R"script( "$0" )script" +
                               c.results + " " + c.output +
                               R"script( ) 2> err.txt
echo $? > status.txt
printf '%s' ")script" + c.layer +
                               R"script(" > layer.txt
set -e
cat mnt/out.txt > fs-out.txt
cat mnt/results.txt > fs-results.txt
cat mnt2/results.txt > disk-results.txt
dd if="$D"p2 of=beside.bin bs=4096 count=1 status=none
printf '"$F" %s\n"$D" %s\n' "$F" "$D" > names.txt
undo_newest
undo_newest
check fs-check.txt e2fsck -fn fs.img
check disk-check.txt e2fsck -fn "$D"p1
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir,
                             {"SEVEN=" + fileSystemResults(), std::string{"FAULTS="} + RACE_FAULT_INJECTION,
                              "FAULT_TALLY=" + (dir.path() / "tally.txt").string()},
                             4 * fileSystemImageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    std::string results = c.results;
    std::istringstream names{readBytes(dir.path() / "names.txt")};
    for (std::string variable, name; names >> variable >> name;) {
        if (results.starts_with(variable)) {
            results.replace(0, variable.size(), name);
        }
    }
    const std::string err = readBytes(dir.path() / "err.txt");
    if (c.playedTo.empty()) {
        const std::string layer = readBytes(dir.path() / "layer.txt");
        EXPECT_EQ(err, c.unknownBecause.empty()
                           ? "race: results file '" + results + "' is also standard output\n"
                           : "race: cannot tell whether results file '" + results + "' is also standard output: " +
                                 (layer.empty() ? "" : layer + ": ") + c.unknownBecause + "\n");
        EXPECT_EQ(readBytes(dir.path() / "status.txt"), "1\n");
        for (const char* image : {"fs.img", "disk.img"}) {
            EXPECT_EQ(readBytes(dir.path() / image).find("Winner: "), std::string::npos) << image << " was written to";
        }
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(readBytes(dir.path() / "status.txt"), "0\n");
        const std::string landed = c.playedTo == "mnt/out.txt" ? readBytes(dir.path() / "fs-out.txt")
                                   : c.playedTo == "out.txt"   ? readBytes(dir.path() / "out.txt")
                                                               : readBytes(dir.path() / "beside.bin");
        EXPECT_EQ(landed.substr(0, firstRaces(7).size()), firstRaces(7));
    }
    EXPECT_EQ(readBytes(dir.path() / "fs-results.txt"), fileSystemResults());
    EXPECT_EQ(readBytes(dir.path() / "disk-results.txt"), fileSystemResults());
    for (const char* check : {"fs-check.txt", "disk-check.txt"}) {
        expectCheckedClean(dir, check);
    }
    if (c.command.find("FAULT_READ_MAX") != std::string::npos) {
        EXPECT_NE(readBytes(dir.path() / "tally.txt").find("shortened read "), std::string::npos)
            << "no read was cut short";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramFileSystems,
    testing::Values(
        FileSystemCase{
            {"a file of a file system in an image, writing to the image"}, "", "mnt/results.txt", "1<> fs.img", ""},
        FileSystemCase{
            {"the loop device a file system is on, appending to a file of it"}, "", R"("$F")", ">> mnt/out.txt", ""},
        FileSystemCase{
            {"an image, appending to a file of the file system it holds"}, "", "fs.img", ">> mnt/out.txt", ""},
        FileSystemCase{{"a file of a file system on a partition, writing to the whole disk"},
                       "",
                       "mnt2/results.txt",
                       R"(1<> "$D")",
                       ""},
        FileSystemCase{{"a partition, writing to its whole disk with every read cut to one byte"},
                       R"(env LD_PRELOAD="$FAULTS" FAULT_READ_MAX=1 ASAN_OPTIONS=verify_asan_link_order=0)",
                       R"("$D"p1)",
                       R"(1<> "$D")",
                       ""},
        FileSystemCase{{"a partition, writing to the image behind its disk with no descriptor to spare"},
                       "prlimit --nofile=4",
                       R"("$D"p1)",
                       "1<> disk.img",
                       "",
                       "Too many open files",
                       R"(device $(numbers "$D"p1))"},
        FileSystemCase{{"a file, appending to another file of its file system"},
                       "",
                       "mnt/results.txt",
                       ">> mnt/out.txt",
                       "mnt/out.txt"},
        FileSystemCase{{"a file, appending to a file elsewhere"}, "", "mnt/results.txt", ">> out.txt", "out.txt"},
        // One for the root of sysfs while a path of it is followed, one for the file there.
        FileSystemCase{{"a file, appending to a file elsewhere with one descriptor to spare"},
                       "prlimit --nofile=5",
                       "mnt/results.txt",
                       ">> out.txt",
                       "",
                       "Too many open files",
                       R"(device $(numbers "$F"))"},
        FileSystemCase{{"a file, appending to a file elsewhere with two descriptors to spare"},
                       "prlimit --nofile=6",
                       "mnt/results.txt",
                       ">> out.txt",
                       "out.txt"},
        FileSystemCase{{"a file of a file system on a partition, writing to the partition beside it"},
                       "",
                       "mnt2/results.txt",
                       R"(1<> "$D"p2)",
                       "beside"}));

// Two fresh tmpfs mounts number their first files alike: only the device tells them apart.
TEST(RaceProgramRedirections, PlayResultsAndOutputOnTwoFileSystemsThatShareAnInodeNumber)
{
    if (const std::string why = whyNoPrivateMounts(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    dir.write("seven.txt", sevenWords);
    // The mounts go with the namespace, so the script shows what the output file holds, and so
    // runs the program as a child of its own: the harness ends the whole process group if the
    // program never stops, and the file-size limit keeps it from filling memory first.
    const std::string script = R"script(set -e
mkdir a b
mount -t tmpfs results a
mount -t tmpfs output b
cp seven.txt a/results
: > b/out
if [ "$(stat -c %i a/results)" != "$(stat -c %i b/out)" ]; then
    echo "the two files have different inode numbers" >&2
    exit 2
fi
status=0
"$0" a/results >> b/out || status=$?
cat b/out
exit $status
)script";

    const Outcome outcome = runWithPrivateMounts(script, dir, {}, 1U << 20U);

    expectOutcome(outcome, firstRaces(7), "", 0);
}

// Permissions mean nothing to root, so these run as an ordinary user: the program and the
// results file are put where that user can reach them.
class RaceProgramPermissions : public testing::Test {
protected:
    void SetUp() override
    {
        if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        std::filesystem::permissions(dir.path(), std::filesystem::perms{0755});
        std::filesystem::copy_file(raceProgram, reachableProgram);
        results = dir.write("results.txt", sevenWords);
    }

    Outcome runAsOrdinaryUser()
    {
        return runProgram(reachableProgram, {.args = {"results.txt"}, .workingDir = dir.path(), .unprivileged = true});
    }

    TempDir dir;
    std::filesystem::path reachableProgram = dir.path() / "race";
    std::filesystem::path results;
};

TEST_F(RaceProgramPermissions, ReadsAFileTheUserMayReadButNotWrite)
{
    std::filesystem::permissions(results, std::filesystem::perms{0444});

    expectOutcome(runAsOrdinaryUser(), firstRaces(7), "", 0);
}

TEST_F(RaceProgramPermissions, ReportsAFileTheUserMayNotRead)
{
    std::filesystem::permissions(results, std::filesystem::perms::none);

    expectOutcome(runAsOrdinaryUser(), "", "race: cannot open results file 'results.txt': Permission denied\n", 1);
}

TEST(RaceProgramPipes, ReadsResultsFromAPipeThroughDevStdin)
{
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}}};

    ASSERT_TRUE(race.writeInput(sevenWords));

    expectOutcome(race.finish(), firstRaces(7), "", 0);
}

TEST(RaceProgramPipes, WritesEachRaceWhileTheResultsAreStillArriving)
{
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}}};

    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(race.writeInput(firstWords(i + 1).substr(firstWords(i).size())));
        EXPECT_TRUE(race.awaitOutputEnding(sevenRaces[i])) << "no verdicts for race " << i << " before the next result";
    }

    expectOutcome(race.finish(), firstRaces(3), "", 0);
}

struct PiecesCase : tables::Described {
    // Written one after another, each once the program has read the one before.
    std::vector<std::string> pieces;
};

class RaceProgramPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(RaceProgramPieces, JoinAWordThatArrivesInParts)
{
    ChildProcess race{raceProgram, {.args = {"/dev/stdin"}}};
    std::string results;

    for (const std::string& piece : GetParam().pieces) {
        ASSERT_TRUE(race.writeInput(piece));
        results += piece;
        ASSERT_TRUE(race.awaitInputTaken()) << "the program did not read " << piece;
    }

    expectOutcome(race.finish(), expectedTranscript(results), "", 0);
}

INSTANTIATE_TEST_SUITE_P(Pipe, RaceProgramPieces,
                         testing::Values(PiecesCase{{"a word, then the space that ends it"},
                                                    {"Molasses", " Thunder\n"}},
                                         PiecesCase{{"words split in the middle"}, {"Molas", "ses Thun", "der\n"}}));

// Outputs the transcript cannot be written to: each run ends as the output allows, and leaves
// its results alone.
struct StreamCase : tables::Described {
    Output output;
    // Run by bash with $0 the program, in a directory holding seven.txt.
    std::string command;
    int signal;
    std::string err;
    int exitStatus;
};

class RaceProgramStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(RaceProgramStreams, EndAsTheOutputAllows)
{
    const StreamCase& c = GetParam();
    const TempDir dir;
    const auto results = dir.write("seven.txt", sevenWords);

    const Outcome outcome = runProgram(
        "/bin/bash", {.args = {"-c", c.command, raceProgram.string()}, .workingDir = dir.path(), .output = c.output});

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    if (c.signal == 0) {
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    }
    EXPECT_EQ(readBytes(results), sevenWords);
}

INSTANTIATE_TEST_SUITE_P(
    Unwritable, RaceProgramStreams,
    testing::Values(StreamCase{{"a full device"},
                               Output::full,
                               R"(exec "$0" seven.txt)",
                               0,
                               "race: cannot write transcript: No space left on device\n",
                               1},
                    StreamCase{{"a closed standard output"},
                               Output::closed,
                               R"(exec "$0" seven.txt)",
                               0,
                               "race: cannot write transcript: Bad file descriptor\n",
                               1},
                    StreamCase{
                        {"a pipe whose reader has gone"}, Output::brokenPipe, R"(exec "$0" seven.txt)", SIGPIPE, "", 0},
                    // An ignored signal stays ignored across exec: the write then fails like any other.
                    StreamCase{{"a pipe whose reader has gone, with SIGPIPE ignored"},
                               Output::brokenPipe,
                               R"(trap '' PIPE; exec "$0" seven.txt)",
                               0,
                               "race: cannot write transcript: Broken pipe\n",
                               1}));

TEST(RaceProgramFileSizeLimit, EndsOnSigxfszWithTheLastLineIncomplete)
{
    const TempDir dir;
    dir.write("seven.txt", sevenWords);
    const std::size_t limit = firstRaces(1).size() + 3;

    const Outcome outcome =
        runProgram("/bin/bash", {.args = {"-c", R"(exec "$0" seven.txt > out.txt)", raceProgram.string()},
                                 .workingDir = dir.path(),
                                 .fileSizeLimit = limit});

    EXPECT_EQ(outcome.signal, SIGXFSZ);
    EXPECT_EQ(readBytes(dir.path() / "out.txt"), firstRaces(7).substr(0, limit));
}

// What is covered for the run, by a mount over a part of what the kernel tells: sysfs's list of
// the btrfs's devices, by an empty tmpfs or by one that lists as many devices as the btrfs has
// but names the ext4's instead; or the run's own mount table, by a file that tells the btrfs as
// a tmpfs.
enum class Covered { nothing, deviceList, deviceListNamingAnother, mountTable };

// How a btrfs on a loop device over b.img is given to the program: the btrfs mounted at mnt,
// holding results.txt (fileSystemResults), out.txt (empty) and ext4.img, an ext4 on a loop
// device of its own, $E, mounted at mnt2 and holding results.txt too; $B is the btrfs's device.
struct BtrfsCase : tables::Described {
    std::string results;
    std::string output;
    // Where the transcript lands: mnt/out.txt or out.txt; empty if the run is refused.
    std::string playedTo;
    Covered covered = Covered::nothing;
    // Run by the user "nobody", who may not open ext4.img, mode 0600, nor the loop devices: why
    // the run cannot tell, or empty to run as root.
    std::string asAnotherUser{};
    // The shell's words for the layer the message names, where it names one.
    std::string layer{};
};

// The script's words that run the program with what the row covers covered, and uncover it.
std::string coveredRunLine(const BtrfsCase& c)
{
    if (!c.asAnotherUser.empty()) {
        // A copy of the program that user may run, wherever the build lies.
        return R"script(chmod 755 .
cp "$0" race
chmod 755 race
chmod 600 mnt/ext4.img
)script" + runLine(c.results, c.output, "", "exec runuser -u nobody -- ./race", c.layer);
    }
    const std::string coverList =
        R"script(fsid=$(btrfs inspect-internal dump-super b.img | sed -n 's/^fsid[[:space:]]*//p')
mount_on hidden "/sys/fs/btrfs/$fsid/devices" -t tmpfs
)script";
    switch (c.covered) {
    case Covered::nothing:
        return runLine(c.results, c.output, "", R"(exec "$0")", c.layer);
    case Covered::deviceList:
        return coverList + runLine(c.results, c.output, "", R"(exec "$0")", c.layer) + "undo_newest\n";
    case Covered::deviceListNamingAnother:
        return coverList + R"script(mkdir "/sys/fs/btrfs/$fsid/devices/loop9999"
numbers "$E" > "/sys/fs/btrfs/$fsid/devices/loop9999/dev"
)script" + runLine(c.results, c.output, "", R"(exec "$0")", c.layer) +
               "undo_newest\n";
    case Covered::mountTable:
        // The program takes the subshell's place, and so the mount table covered for it.
        return R"script(sed 's/ - btrfs / - tmpfs /' /proc/self/mountinfo > told-mountinfo
)script" + runLine(c.results, c.output, R"(mount --bind told-mountinfo "/proc/$BASHPID/mountinfo" && )", R"(exec "$0")",
                   c.layer);
    }
    return "";
}

// The reason a run cannot tell, where the row covers what it is told.
std::string whyCoveredCannotTell(Covered covered)
{
    switch (covered) {
    case Covered::nothing:
        return "";
    case Covered::deviceList:
    case Covered::deviceListNamingAnother:
        return "A part of sysfs is covered by another mount";
    case Covered::mountTable:
        return "The mount table is not proc's";
    }
    return "";
}

class RaceProgramBtrfs : public testing::TestWithParam<BtrfsCase> {};

// The layer a run names whose question of the ext4's image failed: the image, by its name.
const std::string ext4ImageLayer = R"(the file behind loop device $(numbers "$E"), '$PWD/mnt/ext4.img')";

// The size of the btrfs images tests/fixture.sh makes.
constexpr std::size_t btrfsImageSize = std::size_t{128} << 20U;

TEST_P(RaceProgramBtrfs, RefuseAnOutputThatReachesTheResultsThroughABtrfs)
{
    const BtrfsCase& c = GetParam();
    if (const std::string why = whyNoLayout(
            {programs::losetup, programs::mkfsBtrfs, programs::btrfs, programs::mkfsExt4, programs::e2fsck});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!c.asAnotherUser.empty()) {
        if (const std::string why = whyNotInstalled({programs::runuser}); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const TempDir dir;
    if (!c.asAnotherUser.empty()) {
        if (const std::string why = dir.whyNoPrograms(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    dir.write("out.txt", "");
    const std::string script =
        R"script(set -eu
source "$FIXTURE"
btrfs_loop B b.img
mkdir mnt mnt2
mount_on "$B" mnt
printf %s "$SEVEN" > mnt/results.txt
: > mnt/out.txt
truncate -s 2M mnt/ext4.img
ext4_loop E mnt/ext4.img
mount_on "$E" mnt2
printf %s "$SEVEN" > mnt2/results.txt
)script" +
        coveredRunLine(c) +
        R"script(cat mnt/out.txt > btrfs-out.txt
cat mnt/results.txt > btrfs-results.txt
cat mnt2/results.txt > ext4-results.txt
printf '"$B" %s\n' "$B" > names.txt
undo_newest
undo_newest
check ext4-check.txt e2fsck -fn mnt/ext4.img
grep -qa 'Winner: ' mnt/ext4.img && echo written > ext4-written.txt
undo_newest
check btrfs-check.txt btrfs check --readonly b.img
grep -qa 'Winner: ' b.img && echo written > btrfs-written.txt
exit 0
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"SEVEN=" + fileSystemResults()}, btrfsImageSize + (std::size_t{1} << 20U));

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const LayeredRun run = layeredRun(dir);
    if (c.playedTo.empty()) {
        const std::string names = readBytes(dir.path() / "names.txt");
        const std::string results = c.results == "\"$B\""
                                        ? names.substr(names.find(' ') + 1, names.find('\n') - names.find(' ') - 1)
                                        : c.results;
        expectRefused(run, results, c.asAnotherUser.empty() ? whyCoveredCannotTell(c.covered) : c.asAnotherUser);
        for (const char* written : {"btrfs-written.txt", "ext4-written.txt"}) {
            EXPECT_FALSE(std::filesystem::exists(dir.path() / written)) << "a transcript landed in an image";
        }
    } else {
        expectPlayed(run, readBytes(dir.path() / (c.playedTo == "out.txt" ? "out.txt" : "btrfs-out.txt")));
    }
    EXPECT_EQ(readBytes(dir.path() / "btrfs-results.txt"), fileSystemResults());
    EXPECT_EQ(readBytes(dir.path() / "ext4-results.txt"), fileSystemResults());
    for (const char* check : {"btrfs-check.txt", "ext4-check.txt"}) {
        expectCheckedClean(dir, check);
    }
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramBtrfs,
    testing::Values(
        BtrfsCase{{"a file of a btrfs, writing to the image it lies in"}, "mnt/results.txt", "1<> b.img", ""},
        BtrfsCase{{"the device a btrfs lies on, appending to a file of it"}, R"("$B")", ">> mnt/out.txt", ""},
        BtrfsCase{{"a file of an ext4 in an image kept on a btrfs, writing to the btrfs's image"},
                  "mnt2/results.txt",
                  "1<> b.img",
                  ""},
        BtrfsCase{{"a file of an ext4 in an image kept on a btrfs, writing to that image"},
                  "mnt2/results.txt",
                  "1<> mnt/ext4.img",
                  ""},
        BtrfsCase{
            {"a file of a btrfs, appending to another file of it"}, "mnt/results.txt", ">> mnt/out.txt", "mnt/out.txt"},
        BtrfsCase{{"a file of a btrfs, appending to a file elsewhere"}, "mnt/results.txt", ">> out.txt", "out.txt"},
        BtrfsCase{{"a file of a btrfs whose list of devices is hidden, writing to the image it lies in"},
                  "mnt/results.txt",
                  "1<> b.img",
                  "",
                  Covered::deviceList},
        BtrfsCase{{"a file of a btrfs whose list of devices is hidden, appending to another file of it"},
                  "mnt/results.txt",
                  ">> mnt/out.txt",
                  "mnt/out.txt",
                  Covered::deviceList},
        BtrfsCase{{"a file of a btrfs whose list of devices names another device, writing to the image it lies in"},
                  "mnt/results.txt",
                  "1<> b.img",
                  "",
                  Covered::deviceListNamingAnother},
        BtrfsCase{{"a file of an ext4 kept on a btrfs whose list names another device, writing to the btrfs's image"},
                  "mnt2/results.txt",
                  "1<> b.img",
                  "",
                  Covered::deviceListNamingAnother,
                  "",
                  ext4ImageLayer},
        BtrfsCase{{"a file of an ext4 kept on a btrfs the mount table tells as a tmpfs, writing to the btrfs's image"},
                  "mnt2/results.txt",
                  "1<> b.img",
                  "",
                  Covered::mountTable,
                  "",
                  R"(device $(numbers "$E"))"},
        BtrfsCase{{"a file of a btrfs the mount table tells as a tmpfs, appending to another file of it"},
                  "mnt/results.txt",
                  ">> mnt/out.txt",
                  "mnt/out.txt",
                  Covered::mountTable},
        // The image is there, and that user may not open it: the system says so.
        BtrfsCase{{"a file of an ext4 kept on a btrfs, read by a user who may not open its image"},
                  "mnt2/results.txt",
                  "1<> b.img",
                  "",
                  Covered::nothing,
                  "Permission denied",
                  ext4ImageLayer}));

// Standard output, as bash takes it, for a layout's results.
struct OutputCase : tables::Described {
    std::string output;
    // Where the transcript lands; empty where the run is refused.
    std::string playedTo;
};

// A btrfs that lies on two devices, each a loop device over an image of its own, mounted at mnt
// and holding results.txt: a file of it lies on each, and on nothing else.
class RaceProgramBtrfsOfTwoDevices : public testing::TestWithParam<OutputCase> {};

TEST_P(RaceProgramBtrfsOfTwoDevices, RefuseEitherDeviceAndPlayElsewhere)
{
    const OutputCase& c = GetParam();
    if (const std::string why = whyNoLayout({programs::losetup, programs::mkfsBtrfs, programs::btrfs}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    dir.write("out.txt", "");
    const std::string script = R"script(set -eu
source "$FIXTURE"
truncate -s 128M one.img two.img
attach A one.img
attach B two.img
mkfs.btrfs -q -d raid1 -m raid1 "$A" "$B" > /dev/null
mkdir mnt
mount_on "$A" mnt
printf %s "$SEVEN" > mnt/results.txt
)script" + runLine("mnt/results.txt", c.output) +
                               R"script(cat mnt/results.txt > results-after.txt
undo_newest
check check.txt btrfs check --readonly "$A"
grep -qa 'Winner: ' one.img two.img && echo written > written.txt
exit 0
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"SEVEN=" + fileSystemResults()}, std::size_t{300} << 20U);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const LayeredRun run = layeredRun(dir);
    if (c.playedTo.empty()) {
        expectRefused(run, "mnt/results.txt");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "written.txt")) << "the transcript landed in an image";
    } else {
        expectPlayed(run, readBytes(dir.path() / c.playedTo));
    }
    EXPECT_EQ(readBytes(dir.path() / "results-after.txt"), fileSystemResults());
    expectCheckedClean(dir, "check.txt");
}

INSTANTIATE_TEST_SUITE_P(AsRoot, RaceProgramBtrfsOfTwoDevices,
                         testing::Values(OutputCase{{"writing to the image of its first device"}, "1<> one.img", ""},
                                         OutputCase{{"writing to the image of its second device"}, "1<> two.img", ""},
                                         OutputCase{{"appending to a file elsewhere"}, ">> out.txt", "out.txt"}));

// An ext4 in an image kept on a btrfs, mounted at mnt, whose own name ends in the mark sysfs
// adds to a deleted file's last name, "img (deleted)": the loop device over it names it by its
// identity, against which the name is held, so that it is found as the live file it is.
class RaceProgramMarkedName : public testing::TestWithParam<OutputCase> {};

TEST_P(RaceProgramMarkedName, TakesALiveFileNamedAsADeletedOneForTheFileItIs)
{
    const OutputCase& c = GetParam();
    if (const std::string why = whyNoLayout(
            {programs::losetup, programs::mkfsBtrfs, programs::btrfs, programs::mkfsExt4, programs::e2fsck});
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    dir.write("out.txt", "");
    const std::string script = R"script(set -eu
source "$FIXTURE"
btrfs_loop B b.img
mkdir mnt mnt2
mount_on "$B" mnt
truncate -s 2M "mnt/img (deleted)"
ext4_loop E "mnt/img (deleted)"
mount_on "$E" mnt2
printf %s "$SEVEN" > mnt2/results.txt
)script" + runLine("mnt2/results.txt", c.output) +
                               R"script(undo_newest
check check.txt e2fsck -fn "mnt/img (deleted)"
grep -qa 'Winner: ' "mnt/img (deleted)" b.img && echo written > written.txt
exit 0
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"SEVEN=" + fileSystemResults()}, btrfsImageSize + (std::size_t{1} << 20U));

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const LayeredRun run = layeredRun(dir);
    if (c.playedTo.empty()) {
        expectRefused(run, "mnt2/results.txt");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "written.txt")) << "the transcript landed in an image";
    } else {
        expectPlayed(run, readBytes(dir.path() / c.playedTo));
    }
    expectCheckedClean(dir, "check.txt");
}

INSTANTIATE_TEST_SUITE_P(AsRoot, RaceProgramMarkedName,
                         testing::Values(OutputCase{{"writing to that image"}, R"x(1<> "mnt/img (deleted)")x", ""},
                                         OutputCase{{"writing to the btrfs's image"}, "1<> b.img", ""},
                                         OutputCase{{"appending to a file elsewhere"}, ">> out.txt", "out.txt"}));

// How an ext4 on a loop device over fs.img, mounted at mnt and holding results.txt and out.txt,
// is given to the program with /sys/dev/block hidden under an empty tmpfs.
struct HiddenSysfsCase : tables::Described {
    std::string results;
    std::string output;
    // Where the transcript lands: mnt/out.txt or out.txt; empty if the run cannot tell.
    std::string playedTo;
};

class RaceProgramWithoutSysfs : public testing::TestWithParam<HiddenSysfsCase> {};

TEST_P(RaceProgramWithoutSysfs, CannotTellWhereTheLayersMatterAndPlaysWhereTheyDoNot)
{
    const HiddenSysfsCase& c = GetParam();
    if (const std::string why = whyNoLayout({programs::losetup, programs::mkfsExt4, programs::e2fsck}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    dir.write("fs.img", std::string(fileSystemImageSize, '\0'));
    dir.write("out.txt", "");
    const std::string script = R"script(set -eu
source "$FIXTURE"
ext4_loop F fs.img
mkdir mnt
mount_on "$F" mnt
printf %s "$SEVEN" > mnt/results.txt
: > mnt/out.txt
mount_on hidden /sys/dev/block -t tmpfs
)script" + runLine(c.results, c.output, "", R"(exec "$0")", R"(device $(numbers "$F"))") +
                               R"script(undo_newest
cat mnt/out.txt > fs-out.txt
cat mnt/results.txt > fs-results.txt
undo_newest
check fs-check.txt e2fsck -fn fs.img
exit 0
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"SEVEN=" + fileSystemResults()}, 4 * fileSystemImageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const LayeredRun run = layeredRun(dir);
    if (c.playedTo.empty()) {
        expectRefused(run, c.results, "A part of sysfs is covered by another mount");
        EXPECT_EQ(readBytes(dir.path() / "fs.img").find("Winner: "), std::string::npos) << "fs.img was written to";
    } else {
        expectPlayed(run, readBytes(dir.path() / (c.playedTo == "out.txt" ? "out.txt" : "fs-out.txt")));
    }
    EXPECT_EQ(readBytes(dir.path() / "fs-results.txt"), fileSystemResults());
    expectCheckedClean(dir, "fs-check.txt");
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramWithoutSysfs,
    testing::Values(HiddenSysfsCase{{"a file of a file system in an image, writing to the image"},
                                    "mnt/results.txt",
                                    "1<> fs.img",
                                    ""},
                    HiddenSysfsCase{{"a file of a file system in an image, appending to a file elsewhere"},
                                    "mnt/results.txt",
                                    ">> out.txt",
                                    ""},
                    HiddenSysfsCase{{"a file, appending to another file of its file system"},
                                    "mnt/results.txt",
                                    ">> mnt/out.txt",
                                    "mnt/out.txt"},
                    HiddenSysfsCase{{"a file, writing to a pipe"}, "mnt/results.txt", "| cat > out.txt", "out.txt"}));

// A loop device whose file sysfs names by a path that, where the program runs, leads to another
// file: the loop device's file is reached as real.img, the path sysfs gives is named.img.
enum class Moved {
    // named.img is the loop device's file, with real.img a link to it, and other.img is mounted
    // over named.img once the loop device is attached.
    byABindMount,
    // real.img is the loop device's file, attached in another mount namespace where it was mounted
    // over named.img; here named.img is another file.
    inAnotherNamespace,
};

struct MovedPathCase : tables::Described {
    Moved moved;
    std::string output;
    bool refused;
};

class RaceProgramMovedLoopPath : public testing::TestWithParam<MovedPathCase> {};

TEST_P(RaceProgramMovedLoopPath, AsksTheLoopDeviceItselfWhichFileIsBehindIt)
{
    const MovedPathCase& c = GetParam();
    if (const std::string why = whyNoLayout({programs::losetup, programs::mkfsExt4, programs::e2fsck}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const TempDir dir;
    const std::string attach = c.moved == Moved::byABindMount ? R"script(truncate -s 2M named.img
ext4_loop L named.img
ln named.img real.img
printf %s "$OTHER" > other.img
mount_on other.img named.img --bind
)script"
                                                              : R"script(truncate -s 2M real.img
mkfs.ext4 -q -F -O ^has_journal real.img
printf %s "$OTHER" > named.img
L=$(unshare --mount --propagation private sh -c 'mount --bind real.img named.img && exec losetup --find --show named.img')
undo_later losetup --detach "$L"
)script";
    const std::string script = R"script(set -eu
source "$FIXTURE"
)script" + attach + R"script(mkdir mnt
mount_on "$L" mnt
printf %s "$SEVEN" > mnt/results.txt
)script" + runLine("mnt/results.txt", c.output) +
                               R"script(cat mnt/results.txt > fs-results.txt
cat named.img > named-now.img
undo_newest
check fs-check.txt e2fsck -fn real.img
exit 0
)script";

    const Outcome outcome =
        runWithPrivateMounts(script, dir, {"SEVEN=" + fileSystemResults(), "OTHER=x"}, 4 * fileSystemImageSize);

    ASSERT_FALSE(outcome.timedOut) << "the program did not end";
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
    const LayeredRun run = layeredRun(dir);
    if (c.refused) {
        expectRefused(run, "mnt/results.txt");
    } else if (onBtrfs(dir.path())) {
        // A btrfs's files carry numbers the mount table does not show, so the file system of
        // the loop device's file is asked through its name, which leads elsewhere.
        expectRefused(run, "mnt/results.txt", "The file behind a loop device cannot be found");
    } else {
        expectPlayed(run, readBytes(dir.path() / "named-now.img"));
    }
    EXPECT_EQ(readBytes(dir.path() / "real.img").find("Winner: "), std::string::npos)
        << "the loop's file was written to";
    EXPECT_EQ(readBytes(dir.path() / "fs-results.txt"), fileSystemResults());
    expectCheckedClean(dir, "fs-check.txt");
}

INSTANTIATE_TEST_SUITE_P(
    AsRoot, RaceProgramMovedLoopPath,
    testing::Values(MovedPathCase{{"covered by a bind mount, writing to the loop device's file"},
                                  Moved::byABindMount,
                                  "1<> real.img",
                                  true},
                    MovedPathCase{{"covered by a bind mount, writing to the file now at its path"},
                                  Moved::byABindMount,
                                  "1<> named.img",
                                  false},
                    MovedPathCase{{"set in another mount namespace, writing to the loop device's file"},
                                  Moved::inAnotherNamespace,
                                  "1<> real.img",
                                  true},
                    MovedPathCase{{"set in another mount namespace, writing to the file at its path here"},
                                  Moved::inAnotherNamespace,
                                  "1<> named.img",
                                  false}));

}  // namespace
