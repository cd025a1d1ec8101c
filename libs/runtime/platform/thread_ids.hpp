#pragma once
// Process and thread ids, and thread names (Linux: gettid, /proc, prctl).

#include <cstdint>
#include <string>

namespace runtime::platform {

uint32_t process_id();
// The kernel's id of the calling thread (gettid).
uint32_t current_thread_id();

// Longest thread name the kernel keeps (without the NUL).
constexpr size_t thread_name_max = 15;

// Names the calling thread, cut to thread_name_max bytes; never throws.
// Returns false when the system refused.
bool set_current_thread_name(const std::string& name) noexcept;

}  // namespace runtime::platform
