#pragma once
// The system uptime clock: time since boot, monotonic, not moved by changes
// of the wall clock. FreeBSD names it CLOCK_UPTIME; on Linux it is
// CLOCK_MONOTONIC, which likewise stops while the machine is suspended.

#include <ctime>

namespace runtime::platform {

// False when the clock cannot be read (`out` then holds zero).
bool read_uptime_clock(timespec& out) noexcept;

}  // namespace runtime::platform
