#include "runtime/detail/clocks.hpp"

#include <ctime>

namespace runtime::detail {

namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr uint64_t epoch_offset_seconds = 62135596800ULL;

uint64_t read_ns(clockid_t clock)
{
    struct timespec ts {};
    if (::clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t thread_cpu_ticks() { return read_ns(CLOCK_THREAD_CPUTIME_ID) / 10; }

uint64_t process_cpu_ticks() { return read_ns(CLOCK_PROCESS_CPUTIME_ID) / 10; }

uint64_t wall_ticks() { return read_ns(CLOCK_REALTIME) / 10 + epoch_offset_seconds * 100000000ULL; }

uint64_t uptime_ns() { return read_ns(CLOCK_BOOTTIME); }

}  // namespace runtime::detail
