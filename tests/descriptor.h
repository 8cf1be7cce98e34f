#pragma once

#include <unistd.h>

// A descriptor the test opened, closed when it goes out of scope unless it was let go.
class OpenDescriptor {
public:
    explicit OpenDescriptor(int opened) : fd{opened} {}
    OpenDescriptor(const OpenDescriptor&) = delete;
    OpenDescriptor& operator=(const OpenDescriptor&) = delete;
    ~OpenDescriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    [[nodiscard]] int get() const { return fd; }

    // Hands the descriptor to the caller, who closes it from now on.
    [[nodiscard]] int release()
    {
        const int kept = fd;
        fd = -1;
        return kept;
    }

private:
    int fd;
};
