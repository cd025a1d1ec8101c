#pragma once
// The process's virtual and resident sizes, in bytes.

#include <cstdint>

namespace runtime::process {

struct memory_usage_t {
    uint64_t virtual_bytes = 0;
    uint64_t resident_bytes = 0;
};

// Zero figures when the system does not answer.
memory_usage_t memory_usage() noexcept;

}  // namespace runtime::process
