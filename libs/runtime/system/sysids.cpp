#include "runtime/system/sysids.hpp"

#include <atomic>

#include "runtime/platform/thread_ids.hpp"

namespace runtime::utilities::sysids {

namespace {

std::atomic<uint32_t> cached_pid{platform::process_id()};

}  // namespace

thread_local uint32_t tid = 0;

uint32_t pid()
{
    const uint32_t p = cached_pid.load(std::memory_order_relaxed);
    return p ? p : (refresh_pid(), cached_pid.load(std::memory_order_relaxed));
}

void refresh_pid() { cached_pid.store(platform::process_id(), std::memory_order_relaxed); }

uint32_t thread_id()
{
    if (tid == 0)
        tid = platform::current_thread_id();
    return tid;
}

}  // namespace runtime::utilities::sysids
