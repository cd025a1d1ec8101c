#pragma once
// INTERIM (replaced by the runtime's random source and UUID generator when
// they land): the draws the GOST code uses. A failing generator raises.

#include <cstddef>
#include <cstdint>
#include <string>

namespace runtime::random {
void fill(void* out, size_t length);
uint8_t next_u8();
uint32_t next_u32();
}  // namespace runtime::random

namespace runtime::uuid {
// A new random UUID, 36 lower-case characters.
std::string new_text();
}  // namespace runtime::uuid
