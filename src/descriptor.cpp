/*
 * Both moves go through release, which leaves -1 behind, so one owner closes.
 */
#include "descriptor.h"

#include <unistd.h>
#include <utility>

Descriptor::Descriptor(int opened) : fd{opened} {}

Descriptor::Descriptor(Descriptor&& other) noexcept : fd{other.release()} {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    // After the swap, taken closes the old descriptor; a self-move gets its own back.
    Descriptor taken{std::move(other)};
    std::swap(fd, taken.fd);
    return *this;
}

Descriptor::~Descriptor()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

int Descriptor::get() const
{
    return fd;
}

int Descriptor::release()
{
    return std::exchange(fd, -1);
}
