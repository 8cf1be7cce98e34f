#include "kernel.h"

#include "descriptor.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct DirectoryCloser {
    void operator()(DIR* listing) const { ::closedir(listing); }
};

// A missing file, or a missing directory on the way to it, is the kernel's "no such entry";
// anything else is a question it could not answer.
bool isMissing(int errorNumber)
{
    return errorNumber == ENOENT || errorNumber == ENOTDIR;
}

template <typename Value>
Answer<Value> missingOrFailed(int errorNumber)
{
    return isMissing(errorNumber) ? Answer<Value>::none() : Answer<Value>::failed(errorNumber);
}

FileStatus statusOf(const struct stat& info)
{
    return {info.st_mode & S_IFMT, info.st_dev, info.st_ino, info.st_rdev, false};
}

std::string sysfsPath(dev_t device, std::string_view name)
{
    std::string path = "/sys/dev/block/";
    path.append(std::to_string(major(device))).append(":").append(std::to_string(minor(device))).append("/");
    return path.append(name);
}

class SystemKernel final : public Kernel {
public:
    [[nodiscard]] Answer<FileStatus> describe(int descriptor) const override
    {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl(2) is variadic for its argument.
        const int flags = ::fcntl(descriptor, F_GETFL);
        struct stat info {};
        if (flags < 0 || ::fstat(descriptor, &info) != 0) {
            return errno == EBADF ? Answer<FileStatus>::none() : Answer<FileStatus>::failed(errno);
        }
        FileStatus status = statusOf(info);
        status.writable = (flags & O_ACCMODE) != O_RDONLY;
        return {status};
    }

    [[nodiscard]] Answer<FileStatus> describe(const std::string& path) const override
    {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return missingOrFailed<FileStatus>(errno);
        }
        return {statusOf(info)};
    }

    [[nodiscard]] Answer<std::string> attribute(dev_t device, std::string_view name) const override
    {
        // Allocated before the attribute is opened, so that a lack of memory leaves nothing open,
        // and on the heap, so that a small stack will do. A page holds any attribute asked for.
        constexpr std::size_t page = 4096;
        const std::string path = sysfsPath(device, name);
        std::string text(page, '\0');
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): open(2) is variadic for its mode argument.
        const Descriptor opened{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (opened.get() < 0) {
            return missingOrFailed<std::string>(errno);
        }
        std::size_t length = 0;
        for (;;) {
            if (length == text.size()) {
                text.resize(text.size() * 2);
            }
            const ssize_t got = ::read(opened.get(), &text[length], text.size() - length);
            if (got == 0) {
                break;
            }
            if (got > 0) {
                length += static_cast<std::size_t>(got);
            } else if (errno != EINTR) {
                return Answer<std::string>::failed(errno);
            }
        }
        text.resize(length);
        if (text.ends_with('\n')) {
            text.pop_back();
        }
        return {std::move(text)};
    }

    [[nodiscard]] Answer<std::vector<std::string>> entries(dev_t device, std::string_view name) const override
    {
        const std::string path = sysfsPath(device, name);
        std::vector<std::string> names;
        const std::unique_ptr<DIR, DirectoryCloser> listing{::opendir(path.c_str())};
        if (!listing) {
            return missingOrFailed<std::vector<std::string>>(errno);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                break;
            }
            names.emplace_back(static_cast<const char*>(entry->d_name));
        }
        if (errno != 0) {
            return Answer<std::vector<std::string>>::failed(errno);
        }
        return {std::move(names)};
    }

    [[nodiscard]] Answer<LoopStatus> loopStatus(int descriptor) const override
    {
        loop_info64 loop{};
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        if (::ioctl(descriptor, LOOP_GET_STATUS64, &loop) != 0) {
            return errno == ENXIO ? Answer<LoopStatus>::none() : Answer<LoopStatus>::failed(errno);
        }
        return {LoopStatus{static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode),
                           static_cast<dev_t>(loop.lo_rdevice), loop.lo_offset, loop.lo_sizelimit}};
    }

    [[nodiscard]] Answer<dev_t> terminalDevice(int descriptor) const override
    {
        unsigned int number = 0;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): ioctl(2) is variadic for its argument.
        if (::ioctl(descriptor, TIOCGDEV, &number) != 0) {
            return errno == ENOTTY || errno == EINVAL || errno == EIO ? Answer<dev_t>::none()
                                                                      : Answer<dev_t>::failed(errno);
        }
        return {dev_t{number}};
    }

    [[nodiscard]] Answer<FileStatus> peer(int master) const override
    {
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg,hicpp-signed-bitwise): ioctl(2) is variadic.
        const Descriptor slave{::ioctl(master, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC)};
        if (slave.get() < 0) {
            const int error = errno;
            return error == EMFILE || error == ENFILE || error == ENOMEM ? Answer<FileStatus>::failed(error)
                                                                         : Answer<FileStatus>::none();
        }
        struct stat info {};
        if (::fstat(slave.get(), &info) != 0) {
            return Answer<FileStatus>::failed(errno);
        }
        return {statusOf(info)};
    }
};

}  // namespace

const Kernel& systemKernel()
{
    static const SystemKernel kernel;
    return kernel;
}
