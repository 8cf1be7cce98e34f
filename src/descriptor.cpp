#include "descriptor.h"

#include <unistd.h>

Descriptor::Descriptor(int opened) : fd{opened} {}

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
    const int kept = fd;
    fd = -1;
    return kept;
}
