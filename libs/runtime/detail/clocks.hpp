#pragma once
// Clock readings in the runtime's units, for seeding and timing.

#include <cstdint>

namespace runtime::detail {

// The calling thread's CPU time in 10-ns ticks.
uint64_t thread_cpu_ticks();
// The process's user plus system CPU time in 10-ns ticks.
uint64_t process_cpu_ticks();
// The wall clock in 10-ns ticks since 0001-01-01.
uint64_t wall_ticks();
// Time since boot in nanoseconds.
uint64_t uptime_ns();

}  // namespace runtime::detail
