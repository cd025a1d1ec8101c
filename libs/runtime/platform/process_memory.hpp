#pragma once
// The process's kernel figures (Linux: /proc/self/status): thread count,
// virtual and resident sizes.

#include <cstdint>

namespace runtime::process {

struct memory_usage_t {
    uint64_t virtual_bytes = 0;
    uint64_t resident_bytes = 0;
};

// Zero figures when the system does not answer.
memory_usage_t memory_usage() noexcept;

}  // namespace runtime::process

namespace runtime::platform {

struct process_status_t {
    int64_t threads = 0;
    int64_t virtual_bytes = 0;
    int64_t resident_bytes = 0;
};

// False with errno set when the process record cannot be read.
bool read_process_status(process_status_t& out) noexcept;

// Open descriptors of this process (the count's own directory handle excluded);
// -1 with errno set when they cannot be listed.
int64_t count_open_descriptors() noexcept;

}  // namespace runtime::platform
