#pragma once
// New UUID texts (36 lower-case characters): from the system's time-based
// generator, or, with ZRVCSD_INTERNAL_UUID set at start, from an internal
// version-1 generator whose timestamps always increase.

#include <cstdint>
#include <functional>
#include <string>

#include <sys/time.h>

namespace runtime::uuid {

namespace stat {
extern uint64_t calls, time;
}

// Reads the switch and draws the clock sequence and node (run at start-up;
// running it again re-reads the switch).
void init();
std::string new_text();

// The wall clock of the internal generator; empty restores gettimeofday.
using wall_clock_t = std::function<struct timeval()>;
void set_wall_clock(wall_clock_t clock);

}  // namespace runtime::uuid
