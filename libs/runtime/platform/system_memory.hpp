#pragma once
// System memory figures in the shape of FreeBSD's vmtotal record, filled on
// Linux from /proc/meminfo. Figures are page counts.
//
//   t_rm     MemTotal - MemAvailable     t_vm      Committed_AS
//   t_free   MemFree                     t_avm     0 (no equivalent)
//   t_arm    Active                      t_vmshr   0 (no equivalent)
//   t_rmshr  Shmem                       t_avmshr  0 (no equivalent)
//   t_armshr 0 (no equivalent)

#include <cstdint>

namespace runtime::platform {

struct vm_totals_t {
    int32_t t_rm = 0, t_free = 0, t_arm = 0, t_rmshr = 0, t_armshr = 0;
    int32_t t_vm = 0, t_avm = 0, t_vmshr = 0, t_avmshr = 0;
};

// False when the figures cannot be read.
bool read_vm_totals(vm_totals_t& out, uint32_t page_size);
// False when unknown (`out` is then untouched).
bool read_page_size(uint32_t& out);
// The boot time in seconds since the epoch (/proc/stat "btime").
bool read_boot_time(int64_t& seconds);

}  // namespace runtime::platform
