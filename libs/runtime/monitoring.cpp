// Interim timing scope (see monitoring.hpp).
#include "runtime/monitoring.hpp"

#include <ctime>

namespace runtime::monitoring {

namespace stat {
bool enabled_s_ = false;
}

namespace {
uint64_t thread_cpu_ticks()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 100000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}
}  // namespace

scope_t::scope_t(uint64_t* counter, bool force)
{
    if (!force && !stat::enabled_s_)
        return;
    active_ = true;
    counter_ = counter;
    start_ = thread_cpu_ticks();
}

void scope_t::stop()
{
    if (!active_)
        return;
    active_ = false;
    if (counter_)
        add(*counter_, thread_cpu_ticks() - start_);
}

}  // namespace runtime::monitoring
