// Parses arbitrary bytes as every top-level message of the local link schemas
// (configuration daemon, local clients, scanning service, scanning engine
// statistics), with the round-trip check of the other schema targets, and reads
// from what parses what the agent reads: tag names, the engine's scan errors,
// notification texts and scan information.

#include "schema_round_trip.hpp"
#include "schemas/configd_qeagent_ipc.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"
#include "schemas/support/enum_lex.hpp"

#include <cstdlib>
#include <string>

namespace {

void derive(const google::protobuf::Message& message) {
  (void)message.ShortDebugString();
  if (const auto* daemon = dynamic_cast<const zv::Configd2QEAgentMessage*>(&message)) {
    if (zv::enum_lex(daemon->tag()).empty()) std::abort();
    for (const auto& stat : daemon->stat()) {
      if (!stat.HasExtension(zv::kv_stat)) continue;
      for (const auto& error : stat.GetExtension(zv::kv_stat).error()) (void)zv::enum_lex(error.code());
    }
  } else if (const auto* client = dynamic_cast<const qe::ClientMessage*>(&message)) {
    if (zv::enum_lex(client->tag()).empty()) std::abort();
    for (const int type : client->filter().types()) (void)zv::enum_lex(static_cast<qe::NotificationType>(type));
  } else if (const auto* server = dynamic_cast<const qe::ServerMessage*>(&message)) {
    for (const auto& notification : server->notifications()) (void)zv::enum_lex(notification.type());
  } else if (const auto* service = dynamic_cast<const lm::ServerMessage*>(&message)) {
    if (zv::enum_lex(service->tag()).empty()) std::abort();
    for (const auto& info : service->info()) {
      if (info.has_result()) (void)zv::enum_lex(info.result().final_status());
      for (const auto& report : info.report()) (void)report.scanreport().object();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto all = schema_fuzz::prototypes({
      "configd_qeagent_ipc.proto",
      "qeagent_client_ipc.proto",
      "kv_appstat.proto",
      "lumbra_client_ipc.proto",
  });
  for (const auto* prototype : all) {
    if (auto parsed = schema_fuzz::check_round_trip(*prototype, data, size, false)) derive(*parsed);
    schema_fuzz::check_round_trip(*prototype, data, size, true);
  }
  return 0;
}
