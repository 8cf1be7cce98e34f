/*
 * Asks the machine what the tests need of it and answers with a reason to skip, or with an empty
 * string where the need is met. The loop device and private mount answers are kept in
 * function-local statics, so their probes run once per process and a failure is remembered too.
 * The layout answer joins those two with a check for the programs it is given.
 */
#include "needs.h"

#include "attachedloops.h"
#include "childprocess.h"
#include "tempdir.h"
#include "terminal.h"

#include <cstdlib>
#include <filesystem>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

std::string whyNotRoot(const std::string& what)
{
    return ::geteuid() == 0 ? "" : "only root may " + what;
}

// A loop device attached over a file of the test's and detached again; why that failed.
std::string whyNoLoopToBeHad()
{
    const TempDir dir;
    const auto probe = dir.write("loop-probe.img", std::string(4096, '\0'));
    // Bash takes the argument after the command string as $0, so the path is never parsed as shell
    // text, and exec makes the exit status losetup's own.
    const Outcome attached =
        runProgram("/bin/bash", {.args = {"-c", R"(exec losetup --find --show "$0")", probe.string()}});
    if (attached.exitStatus != 0 || !attached.out.ends_with('\n')) {
        return "no loop device to be had: " + attached.err;
    }
    // Drops the newline checked for above, then the directory: "/dev/loop7\n" becomes "loop7".
    const std::string name = std::filesystem::path{attached.out.substr(0, attached.out.size() - 1)}.filename();
    const std::optional<AttachedLoop> loop = askLoop(name);
    if (!loop) {
        return "the loop device losetup attached, " + name + ", cannot be asked";
    }
    if (const std::string why = detachLoop(*loop); !why.empty()) {
        return "the loop device losetup attached, " + name + ", cannot be detached: " + why;
    }
    // The kernel may put off a detach while something still holds the device open, so a successful
    // request alone does not prove it gone.
    return awaitDetached(*loop, std::chrono::seconds{5}) ? "" : "the loop device " + name + " stays attached";
}

}  // namespace

std::string whyNoSysfs()
{
    struct statfs kind {};
    return ::statfs("/sys", &kind) == 0 && kind.f_type == SYSFS_MAGIC
               ? ""
               : "the tests need sysfs mounted at /sys, where the guard finds the loop devices a test leaves and "
                 "the program reads every layer it follows";
}

std::string whyHostUntouched()
{
    const char* const untouched = std::getenv("RACE_TESTS_HOST_UNTOUCHED");
    // A variable set to nothing counts as not set.
    return untouched != nullptr && *untouched != '\0'
               ? "RACE_TESTS_HOST_UNTOUCHED is set, as the package build sets it: no loop device is attached "
                 "and nothing is mounted on this machine"
               : "";
}

std::string whyNoLoopDevices()
{
    static const std::string why = [] {
        // All three reasons are worked out before the first is looked at, so their order decides
        // only which is reported; the probe that attaches a device runs only when all are empty.
        for (const std::string& reason :
             {whyHostUntouched(), whyNotRoot("attach and open loop devices"), whyNotInstalled({programs::losetup})}) {
            if (!reason.empty()) {
                return reason;
            }
        }
        return whyNoLoopToBeHad();
    }();
    return why;
}

std::string whyNoPrivateMounts()
{
    static const std::string why = [] {
        for (const std::string& reason :
             {whyHostUntouched(), whyNotRoot("mount file systems"),
              whyNotInstalled({programs::unshare, programs::mount, programs::umount, programs::mountpoint})}) {
            if (!reason.empty()) {
                return reason;
            }
        }
        // The new namespace ends with the command, so nothing is left to undo.
        const Outcome unshared = runProgram("/bin/bash", {.args = {"-c", "exec unshare --mount true"}});
        return unshared.exitStatus == 0 ? std::string{} : "no private mount namespace to be had: " + unshared.err;
    }();
    return why;
}

std::string whyNoLayout(const std::vector<Program>& programs)
{
    for (const std::string& reason : {whyNoPrivateMounts(), whyNoLoopDevices(), whyNotInstalled(programs)}) {
        if (!reason.empty()) {
            return reason;
        }
    }
    return "";
}

std::string whyNoPseudoTerminals()
{
    const Terminal terminal;
    // Zero is a valid descriptor, so only a negative one means failure.
    return terminal.slave.get() >= 0 ? "" : "no pseudo-terminal to be had, as where no devpts is mounted";
}
