#pragma once
// Counts the synchronous child waits in progress (changed only atomically).
// When the last one ends, SIGCHLD is sent to the process itself.

#include <atomic>
#include <cstdint>

namespace runtime::process {

inline std::atomic<int32_t> sync_children{0};

void sync_children_enter();
void sync_children_leave();
bool no_sync_children();

// Armed on creation (after an enter); leaves once when destroyed armed.
class sync_children_guard_t {
public:
    sync_children_guard_t() = default;
    ~sync_children_guard_t();
    sync_children_guard_t(const sync_children_guard_t&) = delete;
    sync_children_guard_t& operator=(const sync_children_guard_t&) = delete;

    void disarm() { armed_ = false; }

private:
    bool armed_ = true;
};

}  // namespace runtime::process
