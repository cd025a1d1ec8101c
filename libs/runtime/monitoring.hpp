#pragma once
// Usage statistics of measured runtime operations: a process-wide switch and
// a timing scope that adds the calling thread's CPU time, in 10-ns ticks, to
// a 64-bit counter.
//
//   runtime::monitoring::scope_t scope(&stat::time, false);
//   if (scope.active) { runtime::atomic_inc64(&stat::calls); runtime::atomic_add64(&stat::size, n); }
//   ... work ...                                     // the destructor stops the scope

#include <atomic>
#include <cstdint>

namespace runtime::monitoring {

namespace stat {
// Measuring is on while set; off at start.
inline std::atomic<bool> enabled_s_{false};
}  // namespace stat

// The calling thread's CPU time in 10-ns ticks.
uint64_t thread_cpu_ticks();

class scope_t {
public:
    // Active when `force` is set or measuring is on; an inactive scope reads
    // no clock.
    scope_t(uint64_t* counter, bool force = false);
    ~scope_t() { stop(); }
    scope_t(const scope_t&) = delete;
    scope_t& operator=(const scope_t&) = delete;

    // Adds the elapsed ticks to the counter once; later calls do nothing.
    void stop();

    uint64_t start = 0;
    uint64_t* counter = nullptr;
    bool active = false;
};

}  // namespace runtime::monitoring
