#include "runtime/debug/monitoring.hpp"

#include <atomic>

#include "runtime/threads/atomic.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime::monitoring {

namespace stat {
bool enabled_s_ = false;
}

bool measuring() { return std::atomic_ref<bool>(stat::enabled_s_).load(std::memory_order_relaxed); }

uint64_t thread_cpu_ticks() { return static_cast<uint64_t>(runtime::thread_cpu_ticks()); }

void set_measuring(bool on) { std::atomic_ref<bool>(stat::enabled_s_).store(on, std::memory_order_relaxed); }

scope_t::scope_t(uint64_t* counter_, bool force)
{
    if (!force && !measuring())
        return;
    active = true;
    counter = counter_;
    start = static_cast<uint64_t>(runtime::thread_cpu_ticks());
}

void scope_t::stop()
{
    if (!active)
        return;
    active = false;
    const uint64_t now = static_cast<uint64_t>(runtime::thread_cpu_ticks());
    if (now > start && counter)
        atomic_add64(counter, now - start);
}

}  // namespace runtime::monitoring
