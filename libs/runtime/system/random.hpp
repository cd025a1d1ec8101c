#pragma once
// Random bytes from the crypto library's generator, seeded once per thread
// from process and clock values and /dev/urandom. A generator failure raises
// api_exception: no caller ever gets unfilled bytes.

#include <cstddef>
#include <cstdint>

#include "runtime/text/lstr.hpp"

namespace runtime::random {

namespace stat {
extern uint64_t calls, time;                  // drawing bytes
extern uint64_t calls_entropy, time_entropy;  // seeding
}  // namespace stat

// v ^ v<<7 ^ v<<17 ^ v<<21 ^ v<<27 in the value's own width.
constexpr uint32_t mix(uint32_t v) { return v ^ (v << 7) ^ (v << 17) ^ (v << 21) ^ (v << 27); }
constexpr uint64_t mix(uint64_t v) { return v ^ (v << 7) ^ (v << 17) ^ (v << 21) ^ (v << 27); }

// 32 bytes, host order: uptime ns, wall clock ticks, mix(thread CPU ticks),
// mix(process CPU ticks).
void gather(uint8_t block[32]);

// Seeds the calling thread once (run by every operation below but add_entropy).
void seed_thread();

uint32_t next_u32();
uint8_t next_u8();
void fill(void* buffer, size_t n);

void add_seed(const void* data, size_t n);
// Feeds a fresh clock block followed by `data`.
void stir(const lstr_t& data);
// Feeds a fresh clock block.
void reseed();
// Counts a seeding call; feeds nothing.
void add_entropy();

}  // namespace runtime::random
