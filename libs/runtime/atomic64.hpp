#pragma once
// Atomic additions to the runtime's unsigned 64-bit statistics counters.

#include <cstdint>

namespace runtime {

// Adds `amount` to the counter atomically and returns the new value.
inline uint64_t atomic_add64(uint64_t* counter, uint64_t amount)
{
    return __atomic_add_fetch(counter, amount, __ATOMIC_RELAXED);
}

inline uint64_t atomic_inc64(uint64_t* counter) { return atomic_add64(counter, 1); }

// One atomic load of a counter.
inline uint64_t atomic_load64(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

}  // namespace runtime
