#pragma once
// What the readers of a scan report derive from its enums: how severe a threat
// type is, the class code and flags it is reported to the server with, and
// which scan errors count as failed scans.

#include "schemas/scan_report.pb.h"

#include <cstdint>
#include <optional>

namespace zv {

struct virus_type_traits {
  int severity_rank;   // the action follows the most severe threat of a report
  int class_code;      // threat class reported to the server (3 is not used)
  std::uint32_t flags; // flags word of the threat's virus report
};

// Traits of `type`; nullopt for a number that is no VirusType.
std::optional<virus_type_traits> traits_of(VirusType type);

// Whether a report with this error counts as a failed scan; the nesting,
// compression, object-size and time-out limits do not.
bool scan_error_counted(ScanError error);

}  // namespace zv
