#pragma once

#include "descriptor.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>

// A pseudo-terminal of this system: its master, and its slave opened for reading as a results
// file is; slave is -1 where none could be had.
struct Terminal {
    Descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::string name = master.get() >= 0 && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0
                           ? ::ptsname(master.get())
                           : "";
    Descriptor slave{name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
};
