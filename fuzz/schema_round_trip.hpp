// The round-trip check that the schema fuzz targets run for every message type
// of their schema files.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace schema_fuzz {

namespace gp = google::protobuf;

// The prototypes of every top-level message of the named files.
inline std::vector<const gp::Message*> prototypes(std::initializer_list<const char*> files) {
  gp::SetLogHandler(nullptr);  // invalid UTF-8 in strings is logged, not refused
  std::vector<const gp::Message*> out;
  for (const char* name : files) {
    const auto* file = gp::DescriptorPool::generated_pool()->FindFileByName(name);
    if (!file) std::abort();
    for (int i = 0; i < file->message_type_count(); ++i)
      out.push_back(gp::MessageFactory::generated_factory()->GetPrototype(file->message_type(i)));
  }
  return out;
}

// Parses the bytes as a new message of the prototype's type, checked or partial.
// Whatever parses must serialize, parse again and serialize to the same bytes.
// Returns the parsed message, or null when the bytes do not parse.
inline std::unique_ptr<gp::Message> check_round_trip(const gp::Message& prototype, const uint8_t* data, size_t size,
                                                     bool partial) {
  std::unique_ptr<gp::Message> first(prototype.New());
  const bool parsed = partial ? first->ParsePartialFromArray(data, size) : first->ParseFromArray(data, size);
  if (!parsed) return nullptr;
  const std::string bytes = partial ? first->SerializePartialAsString() : first->SerializeAsString();
  std::unique_ptr<gp::Message> second(prototype.New());
  if (!(partial ? second->ParsePartialFromString(bytes) : second->ParseFromString(bytes))) std::abort();
  if ((partial ? second->SerializePartialAsString() : second->SerializeAsString()) != bytes) std::abort();
  return second;
}

}  // namespace schema_fuzz
