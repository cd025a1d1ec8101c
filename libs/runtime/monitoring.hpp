#pragma once
// Interim: the usage-measuring switch and timing scope, until the monitoring
// unit of the runtime lands.

#include <atomic>
#include <cstdint>

namespace runtime::monitoring {

namespace stat {
// Process-wide switch that turns measuring on.
extern bool enabled_s_;
}

// Adds the calling thread's CPU time between construction and stop() (or
// destruction) to *counter; inactive unless forced or measuring is on.
class scope_t {
public:
    scope_t(uint64_t* counter, bool force = false);
    ~scope_t() { stop(); }
    scope_t(const scope_t&) = delete;
    scope_t& operator=(const scope_t&) = delete;

    void stop();
    bool active() const { return active_; }

private:
    uint64_t start_ = 0;
    uint64_t* counter_ = nullptr;
    bool active_ = false;
};

// Atomic 64-bit addition to a process-wide counter.
inline void add(uint64_t& counter, uint64_t amount)
{
    std::atomic_ref<uint64_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

}  // namespace runtime::monitoring
