#pragma once
// Small process helpers of the format unit that the child start and the path
// parts need: the working directory, closing inherited descriptors and the
// synchronous-child counter. (Kept here until the format unit carries them.)

#include <atomic>
#include <cstdint>
#include <string>

namespace runtime {

// The working directory, "." when unreadable; always ends in "/".
void current_dir(std::string& out);

// Closes every descriptor from 3 up to the soft descriptor limit; nothing
// when the limit cannot be read or is 3 or less.
void close_inherited_fds();

namespace process {

extern std::atomic<int32_t> sync_children;

void sync_children_enter();
// Subtracts 1; reaching 0 sends SIGCHLD to this process so that a reaper
// waiting for it looks again at children it may have missed.
void sync_children_leave();
bool no_sync_children();

class sync_children_guard_t {
public:
    sync_children_guard_t() = default;
    explicit sync_children_guard_t(bool armed) : armed_(armed) {}
    sync_children_guard_t(const sync_children_guard_t&) = delete;
    sync_children_guard_t& operator=(const sync_children_guard_t&) = delete;
    ~sync_children_guard_t()
    {
        if (armed_) {
            armed_ = false;
            sync_children_leave();
        }
    }

private:
    bool armed_ = false;
};

}  // namespace process
}  // namespace runtime
