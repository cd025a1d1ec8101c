#include "schemas/support/scan_report_traits.hpp"

namespace zv {

namespace {

struct virus_type_row {
  VirusType type;
  virus_type_traits traits;
};

constexpr virus_type_row virus_types[] = {
    {KV_KNOWN_VIRUS, {1000, 1, 1}},
    {KV_VIRUS_MODIFICATION, {900, 2, 2}},
    {KV_UNKNOWN_VIRUS, {10, 4, 4}},
    {KV_ADWARE, {500, 5, 1}},
    {KV_DIALER, {400, 6, 1}},
    {KV_JOKE, {300, 7, 1}},
    {KV_RISKWARE, {200, 8, 1}},
    {KV_HACKTOOL, {100, 9, 1}},
};

constexpr ScanError uncounted_errors[] = {
    KV_PACKER_LEVEL_LIMIT, KV_ARCHIVE_LEVEL_LIMIT, KV_MAIL_LEVEL_LIMIT, KV_CONTAINER_LEVEL_LIMIT,
    KV_COMPRESSION_LIMIT,  KV_OBJECT_SIZE_LIMIT,   KV_SCAN_TIMEOUT,
};

}  // namespace

std::optional<virus_type_traits> traits_of(VirusType type) {
  for (const auto& row : virus_types)
    if (row.type == type) return row.traits;
  return std::nullopt;
}

bool scan_error_counted(ScanError error) {
  if (!ScanError_IsValid(error)) return false;
  for (ScanError uncounted : uncounted_errors)
    if (uncounted == error) return false;
  return true;
}

}  // namespace zv
