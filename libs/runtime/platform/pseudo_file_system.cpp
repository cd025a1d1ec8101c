#include "runtime/platform/pseudo_file_system.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <iterator>

#include "runtime/system/retry_eintr.hpp"

namespace runtime::platform {

namespace {

constexpr __fsword_t configfs_magic = 0x62656570;  // the kernel's own; <linux/magic.h> lacks it

// Kernel interfaces dressed as files: their "regular" files report invented
// sizes (0 or a page), a read may wait for an event (/proc/kmsg, trace_pipe)
// or consume what it returns, and a write acts on the kernel. Storage file
// systems, tmpfs and ramfs among them, are not listed.
constexpr __fsword_t pseudo_file_systems[] = {
    PROC_SUPER_MAGIC,   SYSFS_MAGIC,         DEBUGFS_MAGIC,        TRACEFS_MAGIC,  SECURITYFS_MAGIC, configfs_magic,
    CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC, SELINUX_MAGIC,        SMACK_MAGIC,    AAFS_MAGIC,       EFIVARFS_MAGIC,
    PSTOREFS_MAGIC,     BPF_FS_MAGIC,        RDTGROUP_SUPER_MAGIC, BINFMTFS_MAGIC,
};

}  // namespace

int on_pseudo_file_system(int fd)
{
    struct statfs st {};
    if (runtime::retry_eintr([&] { return ::fstatfs(fd, &st); }) == -1)
        return -1;
    return std::find(std::begin(pseudo_file_systems), std::end(pseudo_file_systems), st.f_type) !=
           std::end(pseudo_file_systems);
}

}  // namespace runtime::platform
