#pragma once
// Atomic updates of the process-wide 64-bit statistics counters. The counters
// are plain uint64_t objects; every writer goes through these functions and
// every reader loads them atomically (atomic_load64).

#include <atomic>
#include <cstdint>

namespace runtime {

// Adds `amount` in one atomic read-modify-write; returns the new value.
inline uint64_t atomic_add64(uint64_t* counter, uint64_t amount)
{
    return std::atomic_ref<uint64_t>(*counter).fetch_add(amount, std::memory_order_relaxed) + amount;
}

inline uint64_t atomic_inc64(uint64_t* counter) { return atomic_add64(counter, 1); }

inline uint64_t atomic_load64(const uint64_t* counter)
{
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(counter)).load(std::memory_order_relaxed);
}

}  // namespace runtime
