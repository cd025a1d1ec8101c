#pragma once
// Cached process and thread identifiers.

#include <cstdint>

namespace runtime::utilities::sysids {

// The process id taken at start-up.
uint32_t pid();
// Reloads the cache (a forked child that keeps running runtime code).
void refresh_pid();
// The calling thread's kernel thread id, cached for the thread's lifetime.
uint32_t thread_id();

extern thread_local uint32_t tid;

}  // namespace runtime::utilities::sysids
