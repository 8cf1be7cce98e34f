#include "loopdevice.h"

#include "childprocess.h"
#include "needs.h"

#include <gtest/gtest.h>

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
        // A loop device can be had here: one that cannot be attached is the test's failure.
        reason = "losetup could not attach a loop device: " + attached.err;
        ADD_FAILURE() << reason;
        return;
    }
    device = attached.out.substr(0, attached.out.size() - 1);
    asAttached = askLoop(std::filesystem::path{device}.filename().string());
    if (!asAttached) {
        ADD_FAILURE() << device << " answers nothing of what losetup attached to it";
    }
}

LoopDevice::~LoopDevice()
{
    if (!asAttached) {
        return;
    }
    // A loop device belongs to the whole machine: one left attached must not go unseen.
    if (const std::string why = detachLoop(*asAttached); !why.empty()) {
        ADD_FAILURE() << "could not detach " << device << ": " << why;
    } else if (!awaitDetached(*asAttached, std::chrono::seconds{5})) {
        ADD_FAILURE() << device << " is still attached, 5 s after it was detached";
    }
}
