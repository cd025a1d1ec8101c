#include "runtime/platform/mount_table.hpp"

#include <cerrno>
#include <cstring>

#include <mntent.h>
#include <sys/statvfs.h>

#include "runtime/system/retry_eintr.hpp"

namespace runtime::platform {

bool read_mount_table(std::vector<mount_record_t>& out, const char* source_prefix)
{
    std::FILE* table = ::setmntent("/proc/self/mounts", "re");
    if (!table)
        return false;
    struct mntent entry {};
    char buffer[8192];
    const size_t prefix = std::strlen(source_prefix);
    while (::getmntent_r(table, &entry, buffer, sizeof buffer)) {
        mount_record_t r;
        r.source = entry.mnt_fsname ? entry.mnt_fsname : "";
        r.mount_point = entry.mnt_dir ? entry.mnt_dir : "";
        if (r.source.compare(0, prefix, source_prefix) == 0) {
            struct statvfs st {};
            if (retry_eintr([&] { return ::statvfs(r.mount_point.c_str(), &st); }) == 0) {
                r.blocks = st.f_blocks;
                r.bavail = st.f_bavail;
                r.block_size = st.f_frsize;
            }
        }
        out.push_back(std::move(r));
    }
    ::endmntent(table);
    return true;
}

}  // namespace runtime::platform
