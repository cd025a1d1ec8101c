#pragma once
// Random bytes and numbers from the kernel's generator. A failing generator
// raises api_exception: callers never get fewer bytes than they asked for.

#include <cstddef>
#include <cstdint>

namespace runtime::random {

void fill(void* buffer, size_t n);
uint32_t next_u32();

}  // namespace runtime::random
