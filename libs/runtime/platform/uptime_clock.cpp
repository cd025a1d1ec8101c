#include "runtime/platform/uptime_clock.hpp"

namespace runtime::platform {

bool read_uptime_clock(timespec& out) noexcept
{
    if (::clock_gettime(CLOCK_MONOTONIC, &out) == 0)
        return true;
    out = timespec{};
    return false;
}

}  // namespace runtime::platform
