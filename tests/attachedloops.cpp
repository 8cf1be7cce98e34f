/*
 * Names and device numbers come from sysfs, while the state of an attachment comes from an ioctl
 * on the device's node. Both askLoop and detachLoop go through askThrough, which refuses a node
 * that is not the expected block device. Nothing is kept between calls, so a caller holds an
 * AttachedLoop as a snapshot, and detachLoop and awaitDetached compare it with a fresh answer by
 * isAttachedAs.
 */
#include "attachedloops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace {

// Closes the descriptor it is given when it goes away.
class OpenNode {
public:
    // A failed open leaves fd negative, which askThrough checks before it uses the descriptor.
    explicit OpenNode(const std::string& name) : fd{::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC)} {}
    OpenNode(const OpenNode&) = delete;
    OpenNode& operator=(const OpenNode&) = delete;
    ~OpenNode()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    [[nodiscard]] int get() const { return fd; }

private:
    int fd;
};

// A file that is missing or empty gives an empty string, which numberOf turns into none.
std::string firstLine(const std::string& path)
{
    std::ifstream in{path};
    std::string line;
    std::getline(in, line);
    return line;
}

// The device number /sys/block/NAME/dev writes as "MAJOR:MINOR", or none.
std::optional<dev_t> numberOf(const std::string& name)
{
    unsigned int high = 0;
    unsigned int low = 0;
    // Catches anything after the minor number: "7:3" converts two fields and is taken, "7:3x"
    // converts three and "7:" only one, and both are refused.
    char after = '\0';
    const std::string text = firstLine("/sys/block/" + name + "/dev");
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the tests' own reading, apart from the program's.
    if (std::sscanf(text.c_str(), "%u:%u%c", &high, &low, &after) != 2) {
        return std::nullopt;
    }
    return makedev(high, low);
}

// What the loop device open on node answers, where it is the device numbered device and has
// something attached.
std::optional<AttachedLoop> askThrough(const OpenNode& node, const std::string& name, dev_t device)
{
    struct stat info {};
    loop_info64 status{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (node.get() < 0 || ::fstat(node.get(), &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device ||
        ::ioctl(node.get(), LOOP_GET_STATUS64, &status) != 0) {
        return std::nullopt;
    }
    return AttachedLoop{name,
                        device,
                        static_cast<dev_t>(status.lo_rdevice),
                        static_cast<dev_t>(status.lo_device),
                        static_cast<ino_t>(status.lo_inode),
                        (status.lo_flags & LO_FLAGS_AUTOCLEAR) != 0,
                        firstLine("/sys/block/" + name + "/loop/backing_file")};
}

}  // namespace

bool AttachedLoop::isAttachedAs(const AttachedLoop& other) const
{
    // detachPending is left out because it can change while the attachment stays, and
    // awaitDetached must go on matching a device whose detach is pending.
    return device == other.device && overDevice == other.overDevice && fileSystem == other.fileSystem &&
           inode == other.inode;
}

std::vector<AttachedLoop> attachedLoops(std::string& unlisted)
{
    std::vector<AttachedLoop> found;
    DIR* const listing = ::opendir("/sys/block");
    if (listing == nullptr) {
        unlisted = std::strerror(errno);
        return found;
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared on each turn because a failed stat below sets it too.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string name{static_cast<const char*>(entry->d_name)};
        // Only a loop device with something attached has a loop directory.
        struct stat attached {};
        if (name.starts_with("loop") && ::stat(("/sys/block/" + name + "/loop").c_str(), &attached) == 0) {
            names.push_back(name);
        }
    }
    // Names read before the failure are still asked, so a partial list can come back with unlisted
    // set.
    if (errno != 0) {
        unlisted = std::strerror(errno);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        if (std::optional<AttachedLoop> loop = askLoop(name)) {
            found.push_back(std::move(*loop));
        }
    }
    return found;
}

std::optional<AttachedLoop> askLoop(const std::string& name)
{
    const std::optional<dev_t> device = numberOf(name);
    if (!device) {
        return std::nullopt;
    }
    const OpenNode node{name};
    return askThrough(node, name, *device);
}

std::string detachLoop(const AttachedLoop& loop)
{
    const OpenNode node{loop.name};
    // The check and the detach use one descriptor, so the node's name is not looked up again
    // between them.
    const std::optional<AttachedLoop> now = askThrough(node, loop.name, loop.device);
    if (!now || !now->isAttachedAs(loop)) {
        return "";
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
    if (::ioctl(node.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
        // ENXIO means nothing is attached any more, so a device detached since the check counts as
        // done.
        return std::strerror(errno);
    }
    return "";
}

bool awaitDetached(const AttachedLoop& loop, std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const std::optional<AttachedLoop> now = askLoop(loop.name);
        if (!now || !now->isAttachedAs(loop)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // askLoop has closed its descriptor by now, so this wait does not itself hold off the last
        // close.
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}
