#pragma once
// Debug accounting shared by the zlib and brotli counting allocators: usable
// block sizes added to a current counter with its peak, each step logged.

#include <cstdint>

#include "runtime/log/logging.hpp"

namespace runtime::detail::alloc_debug {

void on_alloc(logging::subsystem_t subsystem, const void* owner, void* block, uint32_t& current, uint32_t& peak);
void on_free(logging::subsystem_t subsystem, const void* owner, void* block, uint32_t& current);
void log_peak(logging::subsystem_t subsystem, const void* owner, uint32_t peak, uint32_t current);

}  // namespace runtime::detail::alloc_debug
