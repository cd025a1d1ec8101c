// Parses arbitrary bytes as every top-level message of the shared schema
// files. Whatever parses must serialize, parse again and serialize to the
// same bytes; a partial parse must round-trip the same way.

#include "schemas/support/json_text.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;

const char* const shared_files[] = {
    "error.proto",  "application.proto",      "lexmap.proto",   "qeskan_comment.proto", "log.proto",
    "socket.proto", "network.proto",          "pair.proto",     "connection_match.proto",
    "dnsxl.proto",  "url_category.proto",     "list.proto",     "scan_report.proto",
};

std::vector<const gp::Message*> prototypes() {
  gp::SetLogHandler(nullptr);  // invalid UTF-8 in strings is logged, not refused
  std::vector<const gp::Message*> out;
  for (const char* name : shared_files) {
    const auto* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
    if (!file) std::abort();
    for (int i = 0; i < file->message_type_count(); ++i)
      out.push_back(gp::MessageFactory::generated_factory()->GetPrototype(file->message_type(i)));
  }
  return out;
}

void check_round_trip(const gp::Message& prototype, const uint8_t* data, size_t size, bool partial) {
  std::unique_ptr<gp::Message> first(prototype.New());
  const bool parsed = partial ? first->ParsePartialFromArray(data, size) : first->ParseFromArray(data, size);
  if (!parsed) return;
  const std::string bytes = partial ? first->SerializePartialAsString() : first->SerializeAsString();
  std::unique_ptr<gp::Message> second(prototype.New());
  if (!(partial ? second->ParsePartialFromString(bytes) : second->ParseFromString(bytes))) std::abort();
  if ((partial ? second->SerializePartialAsString() : second->SerializeAsString()) != bytes) std::abort();
  if (!partial) (void)zv::message_json(*second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const gp::Message*> all = prototypes();
  for (const auto* prototype : all) {
    check_round_trip(*prototype, data, size, false);
    check_round_trip(*prototype, data, size, true);
  }
  return 0;
}
