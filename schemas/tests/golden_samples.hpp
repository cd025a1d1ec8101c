// Golden bytes encoded by protoc: each sample parses with the checked parse,
// leaves no unknown field and serializes back to exactly the same bytes.
#pragma once

#include "protoc_encode.hpp"

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <span>
#include <string>

namespace schema_test {

struct sample {
  const char* type;
  const char* text;
};

inline void check_golden_samples(std::span<const sample> samples) {
  namespace gp = google::protobuf;
  for (const auto& s : samples) {
    SCOPED_TRACE(std::string(s.type) + " " + s.text);
    const std::string golden = protoc_encode(s.type, s.text);
    const auto* desc = gp::DescriptorPool::generated_pool()->FindMessageTypeByName(s.type);
    ASSERT_NE(desc, nullptr);
    std::unique_ptr<gp::Message> message(gp::MessageFactory::generated_factory()->GetPrototype(desc)->New());
    ASSERT_TRUE(message->ParseFromString(golden));
    EXPECT_TRUE(message->GetReflection()->GetUnknownFields(*message).empty());
    EXPECT_EQ(message->SerializeAsString(), golden);
  }
}

// Every top-level message of the files has at least one sample.
inline void check_every_message_sampled(std::span<const sample> samples, std::initializer_list<const char*> files) {
  std::set<std::string> sampled;
  for (const auto& s : samples) sampled.insert(s.type);
  for (const char* file_name : files) {
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file_name);
    ASSERT_NE(file, nullptr) << file_name;
    for (int i = 0; i < file->message_type_count(); ++i)
      EXPECT_EQ(sampled.count(file->message_type(i)->full_name()), 1u) << file->message_type(i)->full_name();
  }
}

}  // namespace schema_test
