#include "schemas/support/scan_increments.hpp"

#include "schemas/lumbra_appstat.pb.h"
#include "schemas/sarvel_appstat.pb.h"

namespace zv {

namespace {

constexpr ScanError uncounted_stat_errors[] = {
    KV_CAN_NOT_BE_CURED,      KV_PACKER_LEVEL_LIMIT, KV_ARCHIVE_LEVEL_LIMIT, KV_MAIL_LEVEL_LIMIT,
    KV_CONTAINER_LEVEL_LIMIT, KV_COMPRESSION_LIMIT,  KV_SCAN_TIMEOUT,
};

template <class Errors>
std::uint64_t counted_errors(const Errors& errors) {
  std::uint64_t sum = 0;
  for (const auto& error : errors)
    if (stat_error_counted(error.code())) sum += error.count();
  return sum;
}

}  // namespace

bool stat_error_counted(ScanError code) {
  for (ScanError uncounted : uncounted_stat_errors)
    if (uncounted == code) return false;
  return true;
}

std::vector<scan_increment> scan_increments(const AppStat& stat) {
  std::vector<scan_increment> out;
  if (stat.HasExtension(lumbra_stat)) {
    for (const auto& scan : stat.GetExtension(lumbra_stat).scan())
      out.push_back({scan.origin(), scan.pid(), scan.scanned_files() + scan.cache_hit_files(),
                     scan.scanned_bytes(), counted_errors(scan.error())});
  }
  if (stat.HasExtension(sarvel_appstat)) {
    for (const auto& client : stat.GetExtension(sarvel_appstat).client())
      out.push_back({client.origin(), client.origin_pid(), client.scan().scanned_files(),
                     client.scan().scanned_bytes(), counted_errors(client.scan().error())});
  }
  return out;
}

}  // namespace zv
