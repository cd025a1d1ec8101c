#include "runtime/monitoring.hpp"

#include <ctime>

#include "runtime/atomic.hpp"

namespace runtime::monitoring {

uint64_t thread_cpu_ticks()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 100000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 10;
}

scope_t::scope_t(uint64_t* target, bool force)
{
    if (!force && !stat::enabled_s_.load(std::memory_order_relaxed))
        return;
    active = true;
    counter = target;
    start = thread_cpu_ticks();
}

void scope_t::stop()
{
    if (!active)
        return;
    active = false;
    const uint64_t now = thread_cpu_ticks();
    if (now > start && counter)
        atomic_add64(counter, now - start);
}

}  // namespace runtime::monitoring
