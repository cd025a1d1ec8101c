#pragma once
// Usage statistics of measured runtime operations: a process-wide switch and a
// timing scope that adds the calling thread's CPU time to a counter.

#include <cstdint>

namespace runtime {

// CPU time of the calling thread in 10-nanosecond ticks; 0 when the clock fails.
uint64_t thread_cpu_ticks();

namespace monitoring {

namespace stat {
// Measuring is on while set; written at start-up only.
extern bool enabled_s_;
}  // namespace stat

// Stack object: active when `force` is set or measuring is on. The caller adds
// its own calls and size counters while `active`; stop() (or the destructor,
// on every exit path) adds the elapsed CPU ticks to `counter`.
class scope_t {
public:
    scope_t(uint64_t* counter, bool force = false);
    scope_t(const scope_t&) = delete;
    scope_t& operator=(const scope_t&) = delete;
    ~scope_t() { stop(); }

    void stop();
    bool is_active() const { return active; }

    uint64_t start = 0;
    uint64_t* counter = nullptr;
    bool active = false;
};

}  // namespace monitoring
}  // namespace runtime
