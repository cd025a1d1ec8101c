#pragma once
// Atomic read-modify-write on plain 64-bit statistics counters.

#include <cstdint>

namespace runtime {

// Adds one; returns the new value.
inline uint64_t atomic_inc64(uint64_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }

inline uint64_t atomic_add64(uint64_t* counter, uint64_t amount)
{
    return __atomic_add_fetch(counter, amount, __ATOMIC_SEQ_CST);
}

inline uint64_t atomic_load64(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_SEQ_CST); }

}  // namespace runtime
