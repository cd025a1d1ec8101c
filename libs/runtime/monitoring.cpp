#include "runtime/monitoring.hpp"

#include <ctime>

#include "runtime/atomic64.hpp"

namespace runtime {

uint64_t thread_cpu_ticks()
{
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 100000000u + static_cast<uint64_t>(ts.tv_nsec) / 10;
}

namespace monitoring {

namespace stat {
bool enabled_s_ = false;
}

scope_t::scope_t(uint64_t* counter_, bool force)
{
    if (!force && !stat::enabled_s_)
        return;
    active = true;
    counter = counter_;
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

}  // namespace monitoring
}  // namespace runtime
