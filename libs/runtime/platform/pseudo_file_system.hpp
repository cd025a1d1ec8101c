#pragma once
// Whether an open descriptor lies on one of the kernel's pseudo file systems
// (Linux: fstatfs(2) and the file system magic numbers).

namespace runtime::platform {

// 1 when `fd` lies on a pseudo file system (proc, sysfs, debugfs, ...; the
// table in the source), 0 when on any other, -1 with errno when fstatfs fails.
int on_pseudo_file_system(int fd);

}  // namespace runtime::platform
