// Parses arbitrary bytes as every top-level message of the configuration-daemon
// link payload schemas, with the same round-trip check as the shared schemas,
// and runs what the agent derives from the messages that parse: masked dumps,
// threat records and incident texts. Masked dumps are checked for the
// property: whatever the secret fields hold never shows.

#include "schema_round_trip.hpp"
#include "schemas/support/incident_texts.hpp"
#include "schemas/support/redacted_text.hpp"
#include "schemas/support/threat_record.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace gp = google::protobuf;

// The fuzzer's own rule, independent of the printer's: credentials are the
// string and bytes fields named "password".
bool holds_secret(const gp::FieldDescriptor* field) {
  return field->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING && field->name() == "password";
}

// Sets every secret field of `message` and of the messages it holds (set or
// not, repeated ones gain one more entry) to a text of its own, each made of
// `stem`, and collects the texts.
void plant_secrets(gp::Message& message, const std::string& stem, std::vector<std::string>& planted) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);  // extensions as well
  for (int i = 0; i < descriptor->field_count(); ++i) fields.push_back(descriptor->field(i));
  auto next = [&] { return planted.emplace_back(stem + std::to_string(planted.size()) + "q"); };
  for (const auto* field : fields) {
    if (holds_secret(field)) {
      if (!field->is_repeated()) {
        reflection->SetString(&message, field, next());
        continue;
      }
      for (int k = 0; k < reflection->FieldSize(message, field); ++k)
        reflection->SetRepeatedString(&message, field, k, next());
      reflection->AddString(&message, field, next());
    } else if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (!field->is_repeated()) {
        if (reflection->HasField(message, field))
          plant_secrets(*reflection->MutableMessage(&message, field), stem, planted);
        continue;
      }
      for (int k = 0; k < reflection->FieldSize(message, field); ++k)
        plant_secrets(*reflection->MutableRepeatedMessage(&message, field, k), stem, planted);
    }
  }
}

// No secret reaches a dump: every secret field holds a text that the input
// cannot hold, and neither dump may show any of them.
void check_redaction(const gp::Message& parsed, const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string stem;
  for (int k = 0; input.find(stem = "zv" + std::to_string(k) + "secret") != std::string_view::npos; ++k) {
  }
  std::unique_ptr<gp::Message> message(parsed.New());
  message->CopyFrom(parsed);
  std::vector<std::string> planted;
  plant_secrets(*message, stem, planted);
  for (const std::string& dump : {zv::redacted_text(*message), zv::redacted_short_text(*message)})
    if (dump.find(stem) != std::string::npos) std::abort();
}

void derive(const gp::Message& message, const uint8_t* data, size_t size) {
  check_redaction(message, data, size);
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
    if (auto parsed = schema_fuzz::check_round_trip(*prototype, data, size, false)) derive(*parsed, data, size);
    schema_fuzz::check_round_trip(*prototype, data, size, true);
  }
  return 0;
}
