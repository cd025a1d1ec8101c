// Parses arbitrary bytes as every top-level message of the shared schema
// files. Whatever parses must serialize, parse again and serialize to the
// same bytes; a partial parse must round-trip the same way.

#include "schema_round_trip.hpp"
#include "schemas/support/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto all = schema_fuzz::prototypes({
      "error.proto", "application.proto", "lexmap.proto", "qeskan_comment.proto", "log.proto", "socket.proto",
      "network.proto", "pair.proto", "connection_match.proto", "dnsxl.proto", "url_category.proto", "list.proto",
      "scan_report.proto",
  });
  for (const auto* prototype : all) {
    if (auto parsed = schema_fuzz::check_round_trip(*prototype, data, size, false)) (void)zv::message_json(*parsed);
    schema_fuzz::check_round_trip(*prototype, data, size, true);
  }
  return 0;
}
