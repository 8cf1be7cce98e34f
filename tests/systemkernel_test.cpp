// How the running system's kernel reads sysfs, over a sysfs of the test's own making, which any
// user can make and no device is behind.

#include "systemkernel.h"

#include "descriptor.h"
#include "tablerow.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace {

namespace fs = std::filesystem;

const dev_t sda = makedev(8, 0);
const dev_t sda1 = makedev(8, 1);
const dev_t sdb = makedev(8, 16);
const dev_t loop0 = makedev(7, 0);
const dev_t loop0p1 = makedev(259, 0);
const dev_t loop1 = makedev(7, 1);
const dev_t mapped0 = makedev(253, 0);
constexpr std::uint64_t KiB = 1024;

// A sysfs laid out as Linux lays its own: each device a directory under devices/, which
// dev/block/MAJOR:MINOR links to, a partition's inside its disk's; beside it an empty device
// directory, and a file an image of which a loop device may show.
class SysfsTree {
public:
    SysfsTree()
    {
        fs::create_directories(sysfs() / "dev/block");
        fs::create_directories(nodes());
        dir.write("img", std::string(4096, '\n'));
        dir.write("mountinfo", "");
    }

    [[nodiscard]] fs::path sysfs() const { return dir.path() / "sys"; }
    [[nodiscard]] fs::path nodes() const { return dir.path() / "dev"; }
    [[nodiscard]] fs::path image() const { return dir.path() / "img"; }

    // The directory of device, at path below devices/, as "loop0" or "loop0/loop0p1".
    fs::path device(dev_t number, const std::string& path) const
    {
        const fs::path directory = sysfs() / "devices" / path;
        fs::create_directories(directory);
        write(directory / "dev", numbers(number) + "\n");
        fs::create_symlink(directory, sysfs() / "dev/block" / numbers(number));
        return directory;
    }

    fs::path disk(dev_t number, const std::string& path) const
    {
        const fs::path directory = device(number, path);
        fs::create_directories(directory / "slaves");
        return directory;
    }

    // A loop device attached, by sysfs's account, to backing from offset.
    fs::path loop(dev_t number, const std::string& path, const std::string& backing, std::uint64_t offset,
                  std::uint64_t sectors) const
    {
        const fs::path directory = disk(number, path);
        write(directory / "loop/backing_file", backing + "\n");
        write(directory / "loop/offset", std::to_string(offset) + "\n");
        write(directory / "loop/sizelimit", "0\n");
        write(directory / "size", std::to_string(sectors) + "\n");
        write(directory / "uevent", "MAJOR=7\nMINOR=" + std::to_string(minor(number)) + "\nDEVNAME=loop0\n");
        return directory;
    }

    // A partition of disk, start and size in sectors.
    fs::path partition(dev_t number, const fs::path& diskDirectory, const std::string& name, std::uint64_t start,
                       std::uint64_t sectors) const
    {
        const fs::path relative = fs::relative(diskDirectory / name, sysfs() / "devices");
        const fs::path directory = device(number, relative.string());
        write(directory / "partition", "1\n");
        write(directory / "start", std::to_string(start) + "\n");
        write(directory / "size", std::to_string(sectors) + "\n");
        return directory;
    }

    // Written a call at a time, each tried again when interrupted, as the faulted runs of these
    // tests interrupt them.
    static void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        fs::remove(file);
        const Descriptor opened{::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(opened.get(), rest.data(), rest.size());
            if (written > 0) {
                rest.remove_prefix(static_cast<std::size_t>(written));
            } else if (errno != EINTR) {
                throw std::system_error{errno, std::generic_category(), file.string()};
            }
        }
    }

    [[nodiscard]] fs::path mountTable() const { return dir.path() / "mountinfo"; }

    [[nodiscard]] SystemKernel kernel() const
    {
        return SystemKernel{sysfs().string(), nodes().string(), mountTable().string()};
    }

    static std::string numbers(dev_t number)
    {
        return std::to_string(major(number)) + ":" + std::to_string(minor(number));
    }

private:
    TempDir dir;
};

FileIdentity identityOf(const fs::path& file)
{
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        return {};
    }
    return {info.st_dev, info.st_ino};
}

// What one row expects: a value, nothing, or an error with this message.
struct Expected {
    enum class Kind { value, none, error } kind = Kind::none;
    std::function<Beneath(const SysfsTree&)> value{};
    std::string message{};
};

Expected answers(std::function<Beneath(const SysfsTree&)> value)
{
    return {Expected::Kind::value, std::move(value)};
}

Expected answersNothing()
{
    return answers([](const SysfsTree&) { return Beneath{beneath::Nothing{}}; });
}

Expected hasNoEntry()
{
    return {Expected::Kind::none};
}

Expected fails(std::string message)
{
    return {Expected::Kind::error, {}, std::move(message)};
}

struct SysfsCase : tables::Described {
    std::function<void(const SysfsTree&)> build;
    dev_t asked;
    Expected expected;
};

class SysfsReading : public testing::TestWithParam<SysfsCase> {};

// A FileRange compared but for the devices its file system lies on, which are those of the
// temporary directory's, wherever that is.
void expectSame(const Beneath& got, const Beneath& expected)
{
    const auto* file = std::get_if<beneath::FileRange>(&got);
    const auto* expectedFile = std::get_if<beneath::FileRange>(&expected);
    if (file != nullptr && expectedFile != nullptr) {
        EXPECT_EQ(file->file, expectedFile->file);
        EXPECT_EQ(file->bytes, expectedFile->bytes);
        return;
    }
    Beneath sorted = got;
    if (auto* whole = std::get_if<beneath::WholeDevices>(&sorted)) {
        std::sort(whole->devices.begin(), whole->devices.end());
    }
    EXPECT_TRUE(sorted == expected) << "another answer, of kind " << got.index() << " for " << expected.index();
}

// How many descriptors this process holds.
std::size_t openDescriptors()
{
    const fs::directory_iterator listing{"/proc/self/fd"};
    return static_cast<std::size_t>(std::distance(fs::begin(listing), fs::end(listing)));
}

TEST_P(SysfsReading, TellsWhatLiesBeneathADevice)
{
    const SysfsCase& c = GetParam();
    const SysfsTree tree;
    c.build(tree);
    const std::size_t held = openDescriptors();

    const Answer<Beneath> answer = tree.kernel().beneath(c.asked, -1);

    EXPECT_EQ(openDescriptors(), held) << "a descriptor was left open";
    switch (c.expected.kind) {
    case Expected::Kind::value:
        ASSERT_TRUE(answer.value()) << (answer.error() ? answer.error().message() : "no entry");
        expectSame(*answer.value(), c.expected.value(tree));
        break;
    case Expected::Kind::none:
        EXPECT_FALSE(answer.value());
        EXPECT_FALSE(answer.error()) << answer.error().message();
        break;
    case Expected::Kind::error:
        ASSERT_TRUE(answer.error());
        EXPECT_EQ(answer.error().message(), c.expected.message);
        break;
    }
}

Beneath imageWindow(const SysfsTree& tree, Range bytes)
{
    return beneath::FileRange{identityOf(tree.image()), bytes};
}

INSTANTIATE_TEST_SUITE_P(
    DisksAndPartitions, SysfsReading,
    testing::Values(
        SysfsCase{{"a whole disk"}, [](const SysfsTree& tree) { tree.disk(sda, "sda"); }, sda, answersNothing()},
        SysfsCase{{"a partition, in bytes of its disk"},
                  [](const SysfsTree& tree) { tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000); },
                  sda1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true}};
                  })},
        // Longer than the first page read, so that a read of one page would see a start of 0.
        SysfsCase{{"a partition whose start is longer than a page"},
                  [](const SysfsTree& tree) {
                      const fs::path partition = tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 0, 1000);
                      SysfsTree::write(partition / "start", std::string(5000, '0') + "2048\n");
                  },
                  sda1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true}};
                  })},
        SysfsCase{{"a partition whose start is missing"},
                  [](const SysfsTree& tree) {
                      fs::remove(tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000) / "start");
                  },
                  sda1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{sda, Range{}, true}};
                  })},
        SysfsCase{{"a partition whose size is no decimal number"},
                  [](const SysfsTree& tree) {
                      SysfsTree::write(tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000) / "size",
                                       "0x0\n");
                  },
                  sda1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{sda, Range{}, true}};
                  })},
        SysfsCase{{"a partition whose start in bytes would not fit in 64 bits"},
                  [](const SysfsTree& tree) {
                      SysfsTree::write(tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000) / "start",
                                       "36028797018963968\n");
                  },
                  sda1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{sda, Range{}, true}};
                  })},
        SysfsCase{{"a partition whose start cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path partition = tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                      fs::remove(partition / "start");
                      fs::create_directory(partition / "start");
                  },
                  sda1,
                  fails("A sysfs attribute is not a file")},
        SysfsCase{{"a partition whose size cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path partition = tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                      fs::remove(partition / "size");
                      fs::create_directory(partition / "size");
                  },
                  sda1,
                  fails("A sysfs attribute is not a file")},
        SysfsCase{{"a partition whose disk is read short"},
                  [](const SysfsTree& tree) {
                      SysfsTree::write(tree.disk(sda, "sda") / "dev", "8:\n");
                      tree.partition(sda1, tree.sysfs() / "devices/sda", "sda1", 2048, 1000);
                  },
                  sda1,
                  fails("A device beneath is not named")},
        SysfsCase{{"a device whose directory is a file"},
                  [](const SysfsTree& tree) { SysfsTree::write(tree.sysfs() / "dev/block/8:0", "not a directory\n"); },
                  sda,
                  hasNoEntry()},
        SysfsCase{
            {"a device sysfs does not list"}, [](const SysfsTree& tree) { tree.disk(sdb, "sdb"); }, sda, hasNoEntry()},
        SysfsCase{{"a device, with an empty /sys/dev/block"},
                  [](const SysfsTree&) {},
                  sda,
                  fails("No block devices in sysfs")},
        SysfsCase{{"a device, with no /sys/dev/block"},
                  [](const SysfsTree& tree) { fs::remove_all(tree.sysfs() / "dev"); },
                  sda,
                  fails("No block devices in sysfs")},
        // A link to itself fails to open as no other error does, whoever runs the test.
        SysfsCase{{"a partition whose mark cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path partition = tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                      fs::remove(partition / "partition");
                      fs::create_symlink("partition", partition / "partition");
                  },
                  sda1,
                  fails("Too many levels of symbolic links")}));

INSTANTIATE_TEST_SUITE_P(
    MappedDevices, SysfsReading,
    testing::Values(SysfsCase{{"a mapped device on two devices"},
                              [](const SysfsTree& tree) {
                                  const fs::path mapped = tree.disk(mapped0, "dm-0");
                                  fs::create_directory_symlink(tree.disk(sdb, "sdb"), mapped / "slaves/sdb");
                                  fs::create_directory_symlink(tree.disk(sda, "sda"), mapped / "slaves/sda");
                              },
                              mapped0,
                              answers([](const SysfsTree&) {
                                  return Beneath{beneath::WholeDevices{{sda, sdb}}};
                              })},
                    SysfsCase{{"a mapped device on a device listed without its number"},
                              [](const SysfsTree& tree) {
                                  fs::create_directories(tree.disk(mapped0, "dm-0") / "slaves/sdq");
                              },
                              mapped0,
                              fails("A device beneath is not named")},
                    SysfsCase{{"a mapped device whose list of devices beneath cannot be read"},
                              [](const SysfsTree& tree) {
                                  const fs::path mapped = tree.device(mapped0, "dm-0");
                                  fs::create_symlink("slaves", mapped / "slaves");
                              },
                              mapped0,
                              fails("Too many levels of symbolic links")},
                    SysfsCase{{"a device whose list of devices beneath is a file"},
                              [](const SysfsTree& tree) {
                                  const fs::path mapped = tree.device(mapped0, "dm-0");
                                  SysfsTree::write(mapped / "slaves", "\n");
                              },
                              mapped0,
                              hasNoEntry()}));

INSTANTIATE_TEST_SUITE_P(
    LoopDevices, SysfsReading,
    testing::Values(
        SysfsCase{{"a loop device over a file, from an offset"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", tree.image().string(), 512, 4); },
                  loop0,
                  answers([](const SysfsTree& tree) {
                      return imageWindow(tree, Range{512, 512 + 4 * 512});
                  })},
        SysfsCase{{"a loop device whose node in the device directory is some other file"},
                  [](const SysfsTree& tree) {
                      tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      SysfsTree::write(tree.nodes() / "loop0", "");
                  },
                  loop0,
                  answers([](const SysfsTree& tree) {
                      return imageWindow(tree, Range{0, 8 * 512});
                  })},
        SysfsCase{{"a loop device whose node's name leads out of the device directory"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      SysfsTree::write(loop / "uevent", "MAJOR=7\nMINOR=0\nDEVNAME=../img\n");
                  },
                  loop0,
                  answers([](const SysfsTree& tree) {
                      return imageWindow(tree, Range{0, 8 * 512});
                  })},
        SysfsCase{{"a loop device of no known size, limited to 1000 bytes"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 512, 8);
                      fs::remove(loop / "size");
                      SysfsTree::write(loop / "loop/sizelimit", "1000\n");
                  },
                  loop0,
                  answers([](const SysfsTree& tree) {
                      return imageWindow(tree, Range{512, 1512});
                  })},
        SysfsCase{{"a loop device of no known size or limit"},
                  [](const SysfsTree& tree) {
                      fs::remove(tree.loop(loop0, "loop0", tree.image().string(), 512, 8) / "size");
                  },
                  loop0,
                  answers([](const SysfsTree& tree) {
                      return imageWindow(tree, Range{512, Range::unbounded});
                  })},
        SysfsCase{{"a loop device with nothing attached"},
                  [](const SysfsTree& tree) { tree.disk(loop0, "loop0"); },
                  loop0,
                  answersNothing()},
        SysfsCase{{"a loop device sysfs does not list"},
                  [](const SysfsTree& tree) { tree.disk(sdb, "sdb"); },
                  loop0,
                  hasNoEntry()},
        SysfsCase{{"a loop device over a file that was deleted"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", tree.image().string() + " (deleted)", 0, 8); },
                  loop0,
                  fails("The file behind a loop device cannot be found")},
        // The mark stripped, the path leads to a file as it now stands, not the one attached.
        SysfsCase{{"a loop device over a deleted file whose path now holds another"},
                  [](const SysfsTree& tree) {
                      tree.loop(loop0, "loop0", tree.image().string() + " (deleted)", 0, 8);
                      SysfsTree::write(tree.image().string() + " (deleted)", "");
                  },
                  loop0,
                  fails("The file behind a loop device cannot be found")},
        SysfsCase{{"a loop device over a file that cannot be found"},
                  [](const SysfsTree& tree) { tree.loop(loop0, "loop0", (tree.sysfs() / "missing").string(), 0, 8); },
                  loop0,
                  fails("The file behind a loop device cannot be found")},
        SysfsCase{{"a loop device whose offset cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "loop/offset");
                      fs::create_directory(loop / "loop/offset");
                  },
                  loop0,
                  fails("A sysfs attribute is not a file")},
        SysfsCase{{"a loop device whose size limit cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::remove(loop / "loop/sizelimit");
                      fs::create_directory(loop / "loop/sizelimit");
                  },
                  loop0,
                  fails("A sysfs attribute is not a file")},
        SysfsCase{{"a partition of a loop device"},
                  [](const SysfsTree& tree) {
                      tree.partition(loop0p1, tree.loop(loop0, "loop0", tree.image().string(), 0, 8), "loop0p1", 2, 4);
                  },
                  loop0p1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true}};
                  })},
        // With the loop driver's max_part set, its partitions share its major.
        SysfsCase{{"a partition of a loop device under the loop driver's own major"},
                  [](const SysfsTree& tree) {
                      tree.partition(loop1, tree.loop(loop0, "loop0", tree.image().string(), 512, 8), "loop0p1", 2, 4);
                  },
                  loop1,
                  answers([](const SysfsTree&) {
                      return Beneath{beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true}};
                  })},
        SysfsCase{{"a loop device whose partition mark cannot be read"},
                  [](const SysfsTree& tree) {
                      const fs::path loop = tree.loop(loop0, "loop0", tree.image().string(), 0, 8);
                      fs::create_symlink("partition", loop / "partition");
                  },
                  loop0,
                  fails("Too many levels of symbolic links")}));

INSTANTIATE_TEST_SUITE_P(
    Attributes, SysfsReading,
    testing::Values(SysfsCase{{"an attribute that never ends"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  fs::remove(partition / "start");
                                  fs::create_symlink("/dev/zero", partition / "start");
                              },
                              sda1,
                              fails("A sysfs attribute is not a file")},
                    SysfsCase{{"an attribute that is a FIFO no one writes"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  fs::remove(partition / "start");
                                  ASSERT_EQ(::mkfifo((partition / "start").c_str(), 0600), 0);
                              },
                              sda1,
                              fails("A sysfs attribute is not a file")},
                    SysfsCase{{"an attribute longer than any the kernel writes"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  SysfsTree::write(partition / "start", std::string(70'000, '0') + "\n");
                              },
                              sda1,
                              fails("A sysfs attribute is too long")},
                    SysfsCase{{"an attribute just short of the longest"},
                              [](const SysfsTree& tree) {
                                  const fs::path partition =
                                      tree.partition(sda1, tree.disk(sda, "sda"), "sda1", 2048, 1000);
                                  SysfsTree::write(partition / "start", std::string((64 * KiB) - 5, '0') + "2048\n");
                              },
                              sda1,
                              answers([](const SysfsTree&) {
                                  return Beneath{beneath::DeviceRange{sda, Range{2048 * 512, 3048 * 512}, true}};
                              })}));

// Run again with listings failing (tests/CMakeLists.txt), aimed at the mapped device's list of
// devices beneath it alone, so that the test's own directory is still removed.
TEST(SysfsListing, FailsWhereItsReadingFails)
{
    const SysfsTree tree;
    const fs::path mapped = tree.disk(mapped0, "dm-0");
    fs::create_directory_symlink(tree.disk(sdb, "sdb"), mapped / "slaves/sdb");
    const bool failing = std::getenv("FAULT_READDIR_ERROR") != nullptr;
    ASSERT_EQ(::setenv("FAULT_READDIR_DIRECTORY", (mapped / "slaves").c_str(), 1), 0);

    const Answer<Beneath> answer = tree.kernel().beneath(mapped0, -1);

    // Aimed at nothing from here on, so that the test's directory can be listed to be removed.
    ::setenv("FAULT_READDIR_DIRECTORY", "", 1);
    if (failing) {
        ASSERT_TRUE(answer.error());
        EXPECT_EQ(answer.error().message(), "Input/output error");
    } else {
        ASSERT_TRUE(answer.value()) << answer.error().message();
        EXPECT_TRUE(*answer.value() == Beneath{beneath::WholeDevices{{sdb}}});
    }
}

// A loop device over a file of a file system with an anonymous number, as a memory file is: the
// mount table of the test's making tells of that file system, or the file is asked itself.
class SysfsReadingOfALoopsFile : public testing::TestWithParam<std::string> {};

TEST_P(SysfsReadingOfALoopsFile, FindsThatAMemoryFileLiesOnNoDevice)
{
    const SysfsTree tree;
    const Descriptor memory{::memfd_create("image", MFD_CLOEXEC)};
    struct stat info {};
    ASSERT_EQ(::fstat(memory.get(), &info), 0);
    ASSERT_EQ(major(info.st_dev), 0U) << "a memory file with a device number of its own";
    tree.loop(loop0, "loop0", "/proc/self/fd/" + std::to_string(memory.get()), 0, 8);
    std::string table = GetParam();
    if (const std::size_t at = table.find("NUMBER"); at != std::string::npos) {
        table.replace(at, 6, SysfsTree::numbers(info.st_dev));
    }
    SysfsTree::write(tree.mountTable(), table);

    const Answer<Beneath> answer = tree.kernel().beneath(loop0, -1);

    ASSERT_TRUE(answer.value()) << answer.error().message();
    const auto* file = std::get_if<beneath::FileRange>(answer.value());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->file, (FileIdentity{info.st_dev, info.st_ino}));
    ASSERT_TRUE(file->fileSystemDevices.value()) << file->fileSystemDevices.error().message();
    EXPECT_TRUE(file->fileSystemDevices.value()->empty());
}

INSTANTIATE_TEST_SUITE_P(AnonymousNumbers, SysfsReadingOfALoopsFile,
                         testing::Values("36 25 NUMBER / /run rw,nosuid shared:5 - tmpfs tmpfs rw\n",
                                         "36 25 0:99999 / /run rw - tmpfs tmpfs rw\n", ""));

// A descriptor of another driver's disk is never asked the loop driver's question, which that
// driver may answer as it likes: here a regular file would answer ENOTTY.
TEST(SysfsReadingThroughADescriptor, AsksOnlyALoopDeviceWhatIsBehindIt)
{
    const SysfsTree tree;
    tree.disk(sda, "sda");
    const Descriptor stand{::open(tree.image().c_str(), O_RDONLY | O_CLOEXEC)};

    const Answer<Beneath> answer = tree.kernel().beneath(sda, stand.get());

    ASSERT_TRUE(answer.value()) << answer.error().message();
    EXPECT_TRUE(std::holds_alternative<beneath::Nothing>(*answer.value()));
}

// A loop device's partition answers for its place in the loop device from sysfs, which the
// loop device itself, asked through the partition's descriptor, would answer for the whole.
TEST(SysfsReadingThroughADescriptor, PlacesALoopDevicesPartitionWithinItWithoutAskingTheLoopDevice)
{
    const SysfsTree tree;
    tree.partition(loop1, tree.loop(loop0, "loop0", tree.image().string(), 0, 8), "loop0p1", 2, 4);
    const Descriptor stand{::open(tree.image().c_str(), O_RDONLY | O_CLOEXEC)};

    const Answer<Beneath> answer = tree.kernel().beneath(loop1, stand.get());

    ASSERT_TRUE(answer.value()) << answer.error().message();
    EXPECT_TRUE((*answer.value() == Beneath{beneath::DeviceRange{loop0, Range{1 * KiB, 3 * KiB}, true}}));
}

// The devices sysfs lists for a btrfs, against how many the btrfs says it has.
struct BtrfsListCase : tables::Described {
    std::function<void(const SysfsTree&, const fs::path& devices)> build;
    std::uint64_t told;
    Answer<std::vector<dev_t>> expected;
};

class SysfsBtrfsList : public testing::TestWithParam<BtrfsListCase> {};

constexpr std::string_view btrfsId = "6a0c2b1e-7f4d-4e2a-9c3b-5d8e1f0a2b3c";

TEST_P(SysfsBtrfsList, GivesEveryDeviceOfABtrfsOrCannotTell)
{
    const BtrfsListCase& c = GetParam();
    const SysfsTree tree;
    c.build(tree, tree.sysfs() / "fs/btrfs" / btrfsId / "devices");

    const Answer<std::vector<dev_t>> devices = tree.kernel().btrfsDevices({std::string{btrfsId}, c.told});

    Answer<std::vector<dev_t>> sorted = devices;
    if (const std::vector<dev_t>* found = devices.value()) {
        std::vector<dev_t> inOrder = *found;
        std::sort(inOrder.begin(), inOrder.end());
        sorted = inOrder;
    }
    EXPECT_TRUE(sorted == c.expected) << (devices.error() ? devices.error().message() : "another list");
}

void listDevice(const SysfsTree& tree, const fs::path& devices, dev_t number, const std::string& name)
{
    fs::create_directories(devices);
    fs::create_directory_symlink(tree.disk(number, name), devices / name);
}

const Answer<std::vector<dev_t>> unlistedBtrfs =
    Answer<std::vector<dev_t>>::failed(guardError(GuardError::unlistedBtrfs));

INSTANTIATE_TEST_SUITE_P(
    Btrfs, SysfsBtrfsList,
    testing::Values(
        BtrfsListCase{{"two of two"},
                      [](const SysfsTree& tree, const fs::path& devices) {
                          listDevice(tree, devices, loop0, "loop0");
                          listDevice(tree, devices, loop1, "loop1");
                      },
                      2,
                      std::vector<dev_t>{loop0, loop1}},
        BtrfsListCase{{"one of two"},
                      [](const SysfsTree& tree, const fs::path& devices) { listDevice(tree, devices, loop0, "loop0"); },
                      2,
                      unlistedBtrfs},
        BtrfsListCase{{"an empty list"},
                      [](const SysfsTree&, const fs::path& devices) { fs::create_directories(devices); },
                      1,
                      unlistedBtrfs},
        BtrfsListCase{{"no list"}, [](const SysfsTree&, const fs::path&) {}, 1, unlistedBtrfs},
        BtrfsListCase{{"a device listed without its number"},
                      [](const SysfsTree&, const fs::path& devices) { fs::create_directories(devices / "loop0"); },
                      1,
                      Answer<std::vector<dev_t>>::failed(guardError(GuardError::untold))}));

// Two memory files, whose file system has an anonymous number, and a loop device's sysfs.
struct LoopFiles {
    SysfsTree tree;
    Descriptor attached{::memfd_create("attached", MFD_CLOEXEC)};
    Descriptor other{::memfd_create("other", MFD_CLOEXEC)};

    [[nodiscard]] static FileIdentity identity(const Descriptor& file)
    {
        struct stat info {};
        return ::fstat(file.get(), &info) == 0 ? FileIdentity{info.st_dev, info.st_ino} : FileIdentity{};
    }

    [[nodiscard]] static std::string name(const Descriptor& file)
    {
        return "/proc/self/fd/" + std::to_string(file.get());
    }
};

// What a loop device's own answer means, as root's run gets it: the loop device's status, with
// the size sysfs shows and, for its file, the mount table and the name sysfs gives.
struct LoopStatusCase : tables::Described {
    std::function<LoopStatus(const LoopFiles&)> status;
    std::function<std::string(const LoopFiles&)> mountTable;
    std::function<std::string(const LoopFiles&)> name;
    std::function<Answer<Beneath>(const LoopFiles&)> expected;
};

class SysfsLoopStatus : public testing::TestWithParam<LoopStatusCase> {};

TEST_P(SysfsLoopStatus, TellsWhatALoopDeviceThatAnsweredLiesOver)
{
    const LoopStatusCase& c = GetParam();
    const LoopFiles files;
    ASSERT_EQ(major(LoopFiles::identity(files.attached).fileSystem), 0U) << "a memory file with a device number";
    files.tree.loop(loop0, "loop0", c.name(files), 0, 2);
    SysfsTree::write(files.tree.mountTable(), c.mountTable(files));

    const Answer<Beneath> answer = files.tree.kernel().loopBeneath(loop0, c.status(files), std::nullopt);

    const Answer<Beneath> expected = c.expected(files);
    EXPECT_TRUE(answer == expected) << (answer.error() ? answer.error().message() : "another answer");
}

std::string noMounts(const LoopFiles& /*files*/)
{
    return "";
}

std::string attachedName(const LoopFiles& files)
{
    return LoopFiles::name(files.attached);
}

std::string tmpfsLine(const FileIdentity& file)
{
    return "36 25 " + SysfsTree::numbers(file.fileSystem) + " / /run rw - tmpfs tmpfs rw\n";
}

INSTANTIATE_TEST_SUITE_P(
    OwnAnswers, SysfsLoopStatus,
    testing::Values(LoopStatusCase{{"a file, from an offset, as much as its size shows"},
                                   [](const LoopFiles& f) {
                                       return LoopStatus{0, LoopFiles::identity(f.attached), 512, 0};
                                   },
                                   noMounts,
                                   attachedName,
                                   [](const LoopFiles& f) {
                                       return Answer<Beneath>{beneath::FileRange{
                                           LoopFiles::identity(f.attached), Range{512, 1536}, std::vector<dev_t>{}}};
                                   }},
                    LoopStatusCase{{"a file, its size shown where its limit is not a whole sector"},
                                   [](const LoopFiles& f) {
                                       return LoopStatus{0, LoopFiles::identity(f.attached), 0, 1500};
                                   },
                                   noMounts,
                                   attachedName,
                                   [](const LoopFiles& f) {
                                       return Answer<Beneath>{beneath::FileRange{LoopFiles::identity(f.attached),
                                                                                 Range{0, 1024}, std::vector<dev_t>{}}};
                                   }},
                    LoopStatusCase{{"a block device"},
                                   [](const LoopFiles&) {
                                       return LoopStatus{sdb, {}, 1024, 0};
                                   },
                                   noMounts,
                                   attachedName,
                                   [](const LoopFiles&) {
                                       return Answer<Beneath>{beneath::DeviceRange{sdb, Range{1024, 2048}, false}};
                                   }},
                    LoopStatusCase{{"a file renamed, with another file at its name"},
                                   [](const LoopFiles& f) {
                                       return LoopStatus{0, LoopFiles::identity(f.attached), 0, 0};
                                   },
                                   noMounts,
                                   [](const LoopFiles& f) { return LoopFiles::name(f.other); },
                                   [](const LoopFiles& f) {
                                       return Answer<Beneath>{beneath::FileRange{
                                           LoopFiles::identity(f.attached), Range{0, 1024},
                                           Answer<std::vector<dev_t>>::failed(guardError(GuardError::lostLoopFile))}};
                                   }},
                    // The table tells, so the name, which leads nowhere, is not asked.
                    LoopStatusCase{{"a file of a tmpfs the mount table tells, whatever its name"},
                                   [](const LoopFiles& f) {
                                       return LoopStatus{0, LoopFiles::identity(f.attached), 0, 0};
                                   },
                                   [](const LoopFiles& f) { return tmpfsLine(LoopFiles::identity(f.attached)); },
                                   [](const LoopFiles& f) { return (f.tree.sysfs() / "missing").string(); },
                                   [](const LoopFiles& f) {
                                       return Answer<Beneath>{beneath::FileRange{LoopFiles::identity(f.attached),
                                                                                 Range{0, 1024}, std::vector<dev_t>{}}};
                                   }},
                    // 1,200 mounts, as on a busy container host: longer than any sysfs attribute.
                    LoopStatusCase{{"a file of a tmpfs at the end of a mount table of 90 KB"},
                                   [](const LoopFiles& f) {
                                       return LoopStatus{0, LoopFiles::identity(f.attached), 0, 0};
                                   },
                                   [](const LoopFiles& f) {
                                       std::string table;
                                       for (int mount = 0; mount < 1200; ++mount) {
                                           table += std::to_string(100 + mount) +
                                                    " 25 0:" + std::to_string(100000 + mount) +
                                                    " / /var/lib/containers/" + std::to_string(mount) +
                                                    " rw - overlay overlay rw\n";
                                       }
                                       return table + tmpfsLine(LoopFiles::identity(f.attached));
                                   },
                                   [](const LoopFiles& f) { return (f.tree.sysfs() / "missing").string(); },
                                   [](const LoopFiles& f) {
                                       return Answer<Beneath>{beneath::FileRange{LoopFiles::identity(f.attached),
                                                                                 Range{0, 1024}, std::vector<dev_t>{}}};
                                   }}));

TEST(SysfsLoopStatus, CannotTellWhereTheMountTableIsNotAFile)
{
    const LoopFiles files;
    files.tree.loop(loop0, "loop0", LoopFiles::name(files.attached), 0, 2);
    fs::remove(files.tree.mountTable());
    fs::create_directory(files.tree.mountTable());

    const Answer<Beneath> answer =
        files.tree.kernel().loopBeneath(loop0, {0, LoopFiles::identity(files.attached), 0, 0}, std::nullopt);

    ASSERT_TRUE(answer.value()) << answer.error().message();
    const auto* file = std::get_if<beneath::FileRange>(answer.value());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->fileSystemDevices.error().message(), "The mount table cannot be read");
}

}  // namespace
