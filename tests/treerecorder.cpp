// Records what the read-back rule asks of the running kernel, and what it answers, to tell
// whether standard output would come back through the results file named, as tests/data/trees
// keeps it: the root rows that lay out devices run it over each layout they build.
//
//   race_tree_recorder RESULTS RECORDING

#include "descriptor.h"
#include "linuxkernel.h"
#include "readback.h"
#include "recordedtree.h"
#include "systemkernel.h"

#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/magic.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " RESULTS RECORDING\n";
        return 2;
    }
    const Descriptor results{::open(argv[1], O_RDONLY | O_CLOEXEC)};
    if (results.get() < 0) {
        std::cerr << argv[0] << ": cannot open " << argv[1] << "\n";
        return 1;
    }
    const SystemCalls system{{"/sys", SYSFS_MAGIC}, "/dev", {"/proc", PROC_SUPER_MAGIC}};
    const RecordingCalls calls{system};
    const LinuxKernel linux{calls};
    const RecordingKernel kernel{linux};
    (void)wouldReadBack(kernel, results.get(), STDOUT_FILENO);
    std::ofstream recording{argv[2]};
    recording << kernel.recording() << calls.recording("/sys");
    return recording ? 0 : 1;
}
