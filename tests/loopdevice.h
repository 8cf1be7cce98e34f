#pragma once

#include "attachedloops.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A loop device attached to backing, a file or another device, with losetup's options, and
// detached again when the object goes away, only while it is still attached as it was, the
// test failing where it cannot be or where the detach does not end within 5 s; path() is
// empty, and why() says why, where none could be attached: where none can be had here
// (needs.h), or where losetup failed, which fails the test too.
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
    std::optional<AttachedLoop> asAttached;
};
