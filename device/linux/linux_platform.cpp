#include "device/linux/linux_platform.h"

#include <time.h>

namespace usbbridge {

namespace linux_platform {

std::uint32_t LinuxPlatform::TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nMs = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(nMs);  // wraps at 2^32, as the tick count does
}

}  // namespace linux_platform

// The platform holds no state of its own (every board is its socket, every set and
// log file its handle), so one constant-initialised object serves every caller.
IPlatform& SystemPlatform() {
    static constinit linux_platform::LinuxPlatform platform;
    return platform;
}

}  // namespace usbbridge
