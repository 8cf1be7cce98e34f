#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Why this test cannot attach and open loop devices, or empty if it can: only root may, with
// losetup.
[[nodiscard]] std::string whyNoLoopDevices();

// A loop device attached to backing, a file or another device, with losetup's options, and
// detached again when the object goes away, the test failing where it cannot be; path() is
// empty, and why() says why, where none could be attached.
class LoopDevice {
public:
    explicit LoopDevice(const std::filesystem::path& backing, const std::vector<std::string>& options = {});
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();

    [[nodiscard]] const std::string& path() const { return device; }
    [[nodiscard]] const std::string& why() const { return reason; }

private:
    std::string device;
    std::string reason;
};
