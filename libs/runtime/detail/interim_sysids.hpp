#pragma once
// Interim process and thread identifiers, until the process-information module
// lands with the same names (runtime::utilities::sysids).

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime::utilities::sysids {

inline uint32_t& pid_cache()
{
    static uint32_t cached = static_cast<uint32_t>(::getpid());
    return cached;
}

inline uint32_t pid() { return pid_cache(); }
inline void refresh_pid() { pid_cache() = static_cast<uint32_t>(::getpid()); }

// Nonzero and distinct for every live thread of the process.
inline uint32_t thread_id()
{
    thread_local uint32_t id = 0;
    if (id == 0)
        id = static_cast<uint32_t>(::syscall(SYS_gettid));
    return id;
}

}  // namespace runtime::utilities::sysids
