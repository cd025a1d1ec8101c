#pragma once
// The mounted file systems with their sizes, in the kernel's order (Linux:
// /proc/self/mounts and statvfs; sizes in fragment units).

#include <cstdint>
#include <string>
#include <vector>

namespace runtime::platform {

struct mount_record_t {
    std::string source;       // f_mntfromname
    std::string mount_point;  // f_mntonname
    uint64_t blocks = 0, bavail = 0, block_size = 0;
};

// Only records whose source begins with `source_prefix` are sized (statvfs
// may block on network file systems). False when the table cannot be read.
bool read_mount_table(std::vector<mount_record_t>& out, const char* source_prefix);

}  // namespace runtime::platform
