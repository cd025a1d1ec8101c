#pragma once
// Usage statistics: a stack scope that adds the calling thread's CPU time to a
// process-wide 64-bit counter while measuring is on.
//
//   runtime::monitoring::scope_t scope(&my::stat::time);
//   if (scope.active) runtime::atomic_inc64(&my::stat::calls);
//   ...                                  // stopped on every exit path

#include <cstdint>

namespace runtime::monitoring {

namespace stat {
// Process-wide switch that turns measuring on.
extern bool enabled_s_;
}  // namespace stat

bool measuring();
void set_measuring(bool on);

// The calling thread's CPU time in 10-ns ticks.
uint64_t thread_cpu_ticks();

class scope_t {
public:
    // Active when `force` is set or measuring is on; an inactive scope reads no clock.
    explicit scope_t(uint64_t* counter, bool force = false);
    scope_t(const scope_t&) = delete;
    scope_t& operator=(const scope_t&) = delete;
    ~scope_t() { stop(); }

    // Adds the elapsed ticks to the counter (once; later calls do nothing).
    void stop();

    uint64_t start = 0;
    uint64_t* counter = nullptr;
    bool active = false;
};

}  // namespace runtime::monitoring
