// Parses arbitrary bytes as every top-level message of the configuration-daemon
// link payload schemas, with the same round-trip check as the shared schemas,
// and runs what the agent derives from the messages that parse: masked dumps,
// threat records and incident texts.

#include "schema_round_trip.hpp"
#include "schemas/support/incident_texts.hpp"
#include "schemas/support/redacted_text.hpp"
#include "schemas/support/threat_record.hpp"

#include <cstdlib>
#include <string>

namespace {

void derive(const google::protobuf::Message& message) {
  const std::string dump = zv::redacted_short_text(message);
  if (dump.find("password: \"") != std::string::npos && dump.find("password: \"***\"") == std::string::npos)
    std::abort();
  if (const auto* threat = dynamic_cast<const zv::FileThreat*>(&message)) {
    const auto converted = zv::threat_from_file_threat(*threat);
    if (converted.threat.history.size() != static_cast<size_t>(threat->history_size())) std::abort();
    (void)zv::threat_flags(converted.threat);
    (void)zv::threat_report_entry(converted.threat);
  } else if (const auto* incident = dynamic_cast<const zv::NetIncident*>(&message)) {
    (void)zv::incident_scan_reports(*incident);
    (void)zv::http_block_texts(*incident);
    (void)zv::mail_incident_texts(*incident);
    (void)zv::mail_action_flags(incident->mail_incident());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto all = schema_fuzz::prototypes({
      "keyinfo.proto", "qeconnection.proto", "install.proto", "file.proto", "disk.proto", "uuid.proto",
      "local_user.proto", "remote_user.proto", "message.proto", "proxy.proto", "update.proto", "incident.proto",
      "threat.proto", "qeagent_config.proto", "qeagent_appinfo.proto", "application.proto",
  });
  for (const auto* prototype : all) {
    if (auto parsed = schema_fuzz::check_round_trip(*prototype, data, size, false)) derive(*parsed);
    schema_fuzz::check_round_trip(*prototype, data, size, true);
  }
  return 0;
}
