#include "loopdevice.h"

#include "childprocess.h"
#include "programs.h"

#include <gtest/gtest.h>

#include <unistd.h>

std::string whyNoLoopDevices()
{
    return ::geteuid() != 0 ? "only root may attach and open loop devices" : whyNotInstalled({programs::losetup});
}

LoopDevice::LoopDevice(const std::filesystem::path& backing, const std::vector<std::string>& options)
{
    if (reason = whyNoLoopDevices(); !reason.empty()) {
        return;
    }
    std::vector<std::string> args{"-c", R"(exec losetup --find --show "$@")", "losetup"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(backing.string());
    const Outcome attached = runProgram("/bin/bash", {.args = args});
    if (attached.exitStatus != 0 || !attached.out.ends_with('\n')) {
        reason = "losetup could not attach a loop device: " + attached.err;
        return;
    }
    device = attached.out.substr(0, attached.out.size() - 1);
}

LoopDevice::~LoopDevice()
{
    if (!device.empty()) {
        const Outcome detached = runProgram("/bin/bash", {.args = {"-c", R"(exec losetup --detach "$0")", device}});
        // A loop device belongs to the whole machine: one left attached must not go unseen.
        if (detached.exitStatus != 0) {
            ADD_FAILURE() << "could not detach " << device << ": " << detached.err;
        }
    }
}
