// The running system's answers, through the device directory and sysfs it really has.

#include "systemkernel.h"

#include "answerprinting.h"
#include "childprocess.h"
#include "descriptor.h"
#include "freeloop.h"
#include "loopdevice.h"
#include "needs.h"
#include "tablerow.h"
#include "tempdir.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/magic.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// No descriptor holds the slave open, so a slave opened for reading or writing and closed again
// would leave the master hung up.
TEST(SystemKernel, OpensATerminalsPeerWithoutHangingItUp)
{
    const Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    struct stat slave {};
    ASSERT_EQ(::stat(::ptsname(master.get()), &slave), 0);

    const Answer<FileStatus> peer = systemKernel().peer(master.get());

    ASSERT_TRUE(peer.value()) << peer.error().message();
    EXPECT_EQ(peer.value()->file, identityOf(slave));
    // No events are asked for, yet poll reports a hang-up in any case: a count of 0 means that
    // POLLHUP is not set, as it would be once the last descriptor of the slave had been closed.
    pollfd hungUp{master.get(), 0, 0};
    EXPECT_EQ(::poll(&hungUp, 1, 0), 0) << "the master was hung up";
}

// Being no master is an answer and not a failure: the value is missing and the error is empty. The
// slave is the nearer case, a terminal all the same, while the memory file is no terminal at all.
TEST(SystemKernel, TellsThatASlaveOrAFileIsNoMaster)
{
    const Terminal terminal;
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Descriptor file{::memfd_create("file", MFD_CLOEXEC)};

    for (const int descriptor : {terminal.slave.get(), file.get()}) {
        const Answer<FileStatus> peer = systemKernel().peer(descriptor);
        EXPECT_FALSE(peer.value());
        EXPECT_FALSE(peer.error()) << peer.error().message();
    }
}

TEST(SystemKernel, NamesTheTerminalADescriptorIsOn)
{
    const Terminal terminal;
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The terminal's own number is st_rdev of its node; st_dev would be the number of the file
    // system that holds the node.
    struct stat node {};
    ASSERT_EQ(::fstat(terminal.slave.get(), &node), 0);

    const Answer<dev_t> behind = systemKernel().terminalDevice(terminal.slave.get());

    ASSERT_TRUE(behind.value()) << behind.error().message();
    EXPECT_EQ(*behind.value(), node.st_rdev);
}

// A terminal that no session has taken is nobody's controlling terminal.
TEST(SystemKernel, TellsThatANewTerminalDoesNotControlThisProcess)
{
    const Terminal terminal;
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }

    const Answer<bool> controls = systemKernel().controlsThisProcess(terminal.master.get());

    ASSERT_TRUE(controls.value()) << controls.error().message();
    EXPECT_FALSE(*controls.value());
}

// A child that takes a terminal as its controlling terminal, as a login shell does, and a child
// of its own, as a command run from that shell is, which asks of its master and of another's.
TEST(SystemKernel, TellsTheMasterOfTheControllingTerminalFromAnother)
{
    const Terminal controlling;
    const Terminal other;
    if (const std::string why = whyNoPseudoTerminals(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_GE(other.slave.get(), 0) << "no second pseudo-terminal to be had";

    // The child and its own child leave with _exit and hand back 0 or 1: a failed expectation in
    // them would not reach this process, and a return would run the rest of the test program a
    // second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first terminal a session leader opens becomes its controlling terminal.
        const bool leads = ::setsid() >= 0;
        // O_NOCTTY must stay out of the flags: with it the open would succeed and leave the
        // session without a controlling terminal.
        const int opened = ::open(controlling.name.c_str(), O_RDWR | O_CLOEXEC);
        const pid_t command = ::fork();
        if (command == 0) {
            const Answer<bool> own = systemKernel().controlsThisProcess(controlling.master.get());
            const Answer<bool> another = systemKernel().controlsThisProcess(other.master.get());
            // The process differs from its session's leader, so the answers are shown to hold for
            // a mere member of the session. Both answers must be there as well as right.
            const bool told =
                ::getpid() != ::getsid(0) && own.value() && *own.value() && another.value() && !*another.value();
            ::_exit(told ? 0 : 1);
        }
        int commandStatus = 0;
        // waitpid given -1, as a failed fork returns, would wait for any child, so command is
        // tested first. The leader must also outlive the command, since its exit would take the
        // controlling terminal from the session.
        const bool waited = command > 0 && ::waitpid(command, &commandStatus, 0) == command;
        ::_exit(leads && opened >= 0 && waited && WIFEXITED(commandStatus) && WEXITSTATUS(commandStatus) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the controlling terminal's master was not told from another's";
}

TEST(SystemKernel, TellsThatAFileHasNoTerminalBehindIt)
{
    const Descriptor file{::memfd_create("file", MFD_CLOEXEC)};

    const Answer<dev_t> behind = systemKernel().terminalDevice(file.get());

    EXPECT_FALSE(behind.value());
    EXPECT_FALSE(behind.error()) << behind.error().message();
}

// Another user of loop devices may attach the free device between finding and asking: only an
// answer given where the device is attached by then is asked again, of another free device.
TEST(SystemKernel, FindsNothingBehindALoopDeviceWithNothingAttached)
{
    if (const std::string why = whyNoLoopDevices(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // Makes one try: finds a free device, asks it twice and notes after each answer whether it is
    // attached by then. Failing to find or open one is reported here and gives an empty list,
    // which whyNotTheBottom takes for a pass, so that it is not tried again.
    const auto askAFreeOne = [] {
        // Given no file, losetup --find prints the first free device and attaches nothing, which
        // leaves a gap in which another may take it.
        const Outcome free = runProgram("/bin/bash", {.args = {"-c", "exec losetup --find"}});
        const std::string node = free.out.substr(0, free.out.find('\n'));
        const Descriptor opened{::open(node.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat info {};
        if (free.exitStatus != 0 || opened.get() < 0 || ::fstat(opened.get(), &info) != 0) {
            ADD_FAILURE() << "no free loop device to ask: " << free.err << node;
            return std::vector<FreeLoopAnswer>{};
        }
        // sysfs has this directory beneath a loop device just as long as something is attached to
        // it.
        const std::filesystem::path attached =
            std::filesystem::path{"/sys/block"} / std::filesystem::path{node}.filename() / "loop";
        std::vector<FreeLoopAnswer> answers;
        // The open descriptor comes first, then -1, with which the device's number is all there is
        // to go by.
        for (const int descriptor : {opened.get(), -1}) {
            const Answer<Beneath> answer = systemKernel().beneath(info.st_rdev, descriptor);
            std::error_code unasked;
            // The look at sysfs must come after the answer: looked at first, a device could be
            // taken unseen before it was asked, and its answer would count as wrong. An error in
            // looking counts as not attached.
            answers.push_back({answer, std::filesystem::exists(attached, unasked)});
        }
        return answers;
    };

    EXPECT_EQ(whyNotTheBottom(askAFreeOne, 20), "");
}

// The tries of a free loop device a row scripts, and what the retry makes of them.
struct FreeLoopCase : tables::Described {
    // The outer list holds the tries in order, the inner one the answers of a single try.
    std::vector<std::vector<FreeLoopAnswer>> tries;
    std::string why;
    // How often ask must be called, which tells an end at the first try from one at the second
    // where why is the same.
    std::size_t asked;
};

class FreeLoopRetry : public testing::TestWithParam<FreeLoopCase> {};

TEST_P(FreeLoopRetry, TriesAgainOnlyWhereAnotherTookTheDeviceMeanwhile)
{
    const FreeLoopCase& c = GetParam();
    std::size_t asked = 0;
    // The last try the row scripts stands for every one after it.
    const auto ask = [&c, &asked] { return c.tries.at(std::min(asked++, c.tries.size() - 1)); };

    // The row that scripts a single try, taken meanwhile, gets that try three times over and then
    // the closing message.
    EXPECT_EQ(whyNotTheBottom(ask, 3), c.why);
    EXPECT_EQ(asked, c.asked);
}

// taken and wrong hold the same answer and differ in attachedMeanwhile alone, so the rows show
// that the flag decides between another try and an end.
const FreeLoopAnswer bottom{Beneath{beneath::Bottom{}}, false};
const FreeLoopAnswer taken{Beneath{beneath::FileRange{{makedev(8, 1), 12}, Range{}, std::vector<dev_t>{}}}, true};
const FreeLoopAnswer wrong{Beneath{beneath::FileRange{{makedev(8, 1), 12}, Range{}, std::vector<dev_t>{}}}, false};
// GoogleTest prints a variant with the position of its alternative, so index = 2 changes if the
// alternatives of Beneath are reordered. Range{} prints as [0, unbounded), makedev(8, 1) as 8:1
// and the empty list of devices as {}.
const std::string wrongly = "a loop device with nothing attached answered ('beneath::FileRange(index = 2)' with value "
                            "bytes [0, unbounded) of inode 12 of 8:1, on {})";

// The answers stand in both orders because a try is read only up to the first that is not the
// bottom: {bottom, taken} passes over its first answer and is tried again on account of its
// second.
INSTANTIATE_TEST_SUITE_P(
    Scripted, FreeLoopRetry,
    testing::Values(
        FreeLoopCase{{"the bottom both ways at once"}, {{bottom, bottom}}, "", 1},
        FreeLoopCase{{"taken meanwhile, then the bottom"}, {{taken, bottom}, {bottom, bottom}}, "", 2},
        FreeLoopCase{{"taken meanwhile through its node, then the bottom"}, {{bottom, taken}, {bottom, bottom}}, "", 2},
        FreeLoopCase{{"something with nothing attached, at once"}, {{wrong, bottom}}, wrongly, 1},
        FreeLoopCase{{"something with nothing attached through its node"}, {{bottom, wrong}}, wrongly, 1},
        FreeLoopCase{{"something with nothing attached after a device taken meanwhile"},
                     {{taken, bottom}, {bottom, wrong}},
                     wrongly,
                     2},
        FreeLoopCase{{"taken meanwhile every time"},
                     {{taken, bottom}},
                     "every free loop device found was attached by another before it could be asked, 3 times",
                     3}));

// A descriptor that is not open must come back as nothing there, without an error, so that it can
// be told from a question that failed.
TEST(SystemKernel, HasNoEntryForAClosedDescriptor)
{
    const Answer<FileStatus> closed = systemKernel().describe(-1);

    EXPECT_FALSE(closed.value());
    EXPECT_FALSE(closed.error()) << closed.error().message();
}

// An empty list is an answer of its own: the file system is known to lie on no device. That is why
// the value must be there and be empty.
TEST(SystemKernel, PutsAMemoryFileOnNoDevice)
{
    const Descriptor memory{::memfd_create("memory", MFD_CLOEXEC)};
    struct stat info {};
    ASSERT_EQ(::fstat(memory.get(), &info), 0);

    const Answer<std::vector<dev_t>> onNone = systemKernel().fileSystemDevices(memory.get(), info.st_dev);

    ASSERT_TRUE(onNone.value()) << onNone.error().message();
    EXPECT_TRUE(onNone.value()->empty());
}

TEST(SystemKernel, PutsAFileOfADiskOnItsDevice)
{
    const TempDir dir;
    const auto path = dir.write("file", "x");
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    ASSERT_EQ(::fstat(file.get(), &info), 0);
    if (isAnonymous(info.st_dev)) {
        GTEST_SKIP() << "the temporary directory's file system has no device of its own, as a tmpfs or a btrfs has not";
    }

    const Answer<std::vector<dev_t>> onItsOwn = systemKernel().fileSystemDevices(file.get(), info.st_dev);

    ASSERT_TRUE(onItsOwn.value()) << onItsOwn.error().message();
    EXPECT_EQ(*onItsOwn.value(), std::vector<dev_t>{info.st_dev});
}

// The kernel prints a loop device's backing path into a page: a path of several hundred bytes
// comes back whole, and the device's own answer agrees, asked through a descriptor or through
// the node the device directory holds.
TEST(SystemKernel, NamesTheFileBehindALoopDeviceByItsOwnAnswerAndBySysfs)
{
    const TempDir dir;
    std::filesystem::path deep = dir.path();
    // Four directories of 80 letters add 4 * 81 = 324 bytes to the path, while each name stays
    // below the usual limit of 255.
    for (int level = 0; level < 4; ++level) {
        deep /= std::string(80, static_cast<char>('a' + level));
    }
    std::filesystem::create_directories(deep);
    const std::filesystem::path image = deep / "disk.img";
    // The file is 8192 bytes long and the loop device starts 512 bytes in, so it covers the 7680
    // bytes from 512 to 8192: the range ends where the file does, not at 512 + 8192.
    std::ofstream{image} << std::string(8192, '\n');
    const LoopDevice loop{image, {"--offset", "512"}};
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    struct stat node {};
    struct stat behind {};
    ASSERT_EQ(::stat(loop.path().c_str(), &node), 0);
    ASSERT_EQ(::stat(image.c_str(), &behind), 0);
    const Descriptor opened{::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(opened.get(), 0);
    // Without a node to open, the name sysfs gives stands in.
    const SystemCalls callsWithoutNodes{{"/sys", SYSFS_MAGIC}, dir.path().string(), {"/proc", PROC_SUPER_MAGIC}};
    // The device directory given is the test's own temporary one, which holds no loop node, while
    // sysfs and proc stay the real ones.
    const LinuxKernel withoutNodes{callsWithoutNodes};

    // The three answers are all taken before the body first runs; the trace names the one that a
    // failed expectation is about.
    for (const auto& [how, answer] : {std::pair{"its descriptor", systemKernel().beneath(node.st_rdev, opened.get())},
                                      std::pair{"its node", systemKernel().beneath(node.st_rdev, -1)},
                                      std::pair{"sysfs", withoutNodes.beneath(node.st_rdev, -1)}}) {
        SCOPED_TRACE(how);
        ASSERT_TRUE(answer.value()) << answer.error().message();
        const auto* file = std::get_if<beneath::FileRange>(answer.value());
        ASSERT_NE(file, nullptr);
        // The identity expected comes from stat on the full path, so a name cut short on its way
        // through sysfs could not lead to it.
        EXPECT_EQ(file->file, identityOf(behind));
        EXPECT_EQ(file->bytes, (Range{512, 8192}));
    }
}

}  // namespace
