#pragma once
// What one component statistics record adds to the counters of the component
// instances it names. Statistics are increments: each record carries the
// amounts counted since the reporting component's previous one.

#include "schemas/application.pb.h"
#include "schemas/scan_report.pb.h"

#include <cstdint>
#include <vector>

namespace zv {

// The amounts one statistics entry adds to the counters of the instance
// (`origin`, `pid`). Sums wrap as unsigned 64-bit numbers.
struct scan_increment {
  Application origin;
  std::uint32_t pid;
  std::uint64_t files;   // scanned files, plus cache hits for the file scanner
  std::uint64_t bytes;
  std::uint64_t errors;  // counts of the counted error codes

  friend bool operator==(const scan_increment&, const scan_increment&) = default;
};

// Whether the count of a statistics error feeds the scan-error count: every
// code but the cure, nesting, compression and time-out limits. This is not the
// set that decides failed scans of a report (scan_error_counted): it counts
// KV_OBJECT_SIZE_LIMIT and leaves out KV_CAN_NOT_BE_CURED.
bool stat_error_counted(ScanError code);

// The increments of `stat`, one per entry and in order: the `scan` entries of
// its file-scanner extension, then the `client` entries of its network-checker
// extension. The record's own `app` and `pid` are not used, since each entry
// names its instance; the peer statistics are not read.
std::vector<scan_increment> scan_increments(const AppStat& stat);

}  // namespace zv
