#include "runtime/platform/process_memory.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>

namespace runtime::platform {

bool read_process_status(process_status_t& out) noexcept
{
    out = {};
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f)
        return false;
    char line[256];
    bool seen_threads = false;
    while (std::fgets(line, sizeof line, f)) {
        long long value = 0;
        if (std::sscanf(line, "Threads: %lld", &value) == 1) {
            out.threads = value;
            seen_threads = true;
        } else if (std::sscanf(line, "VmSize: %lld kB", &value) == 1) {
            out.virtual_bytes = value * 1024;
        } else if (std::sscanf(line, "VmRSS: %lld kB", &value) == 1) {
            out.resident_bytes = value * 1024;
        }
    }
    std::fclose(f);
    if (!seen_threads) {
        errno = ENODATA;
        return false;
    }
    return true;
}

int64_t count_open_descriptors() noexcept
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    const int own = ::dirfd(dir);
    int64_t count = 0;
    while (const struct dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && fd >= 0 && fd != own)
            ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace runtime::platform

namespace runtime::process {

memory_usage_t memory_usage() noexcept
{
    platform::process_status_t status;
    memory_usage_t usage;
    if (platform::read_process_status(status)) {
        usage.virtual_bytes = static_cast<uint64_t>(status.virtual_bytes);
        usage.resident_bytes = static_cast<uint64_t>(status.resident_bytes);
    }
    return usage;
}

}  // namespace runtime::process
