#include "runtime/platform/process_memory.hpp"

#include <cstdio>
#include <unistd.h>

namespace runtime::process {

memory_usage_t memory_usage() noexcept
{
    memory_usage_t usage;
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f)
        return usage;
    unsigned long long size_pages = 0, resident_pages = 0;
    if (std::fscanf(f, "%llu %llu", &size_pages, &resident_pages) == 2) {
        const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        usage.virtual_bytes = size_pages * page;
        usage.resident_bytes = resident_pages * page;
    }
    std::fclose(f);
    return usage;
}

}  // namespace runtime::process
