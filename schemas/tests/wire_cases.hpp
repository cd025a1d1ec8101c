// Table-driven wire cases: bytes in, whether the checked parse takes them, and
// the bytes a partial parse writes back.
#pragma once

#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

namespace schema_test {

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

inline std::unique_ptr<google::protobuf::Message> make(const std::string& type) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!desc) return nullptr;
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc)->New());
}

struct wire_case {
  const char* name;
  const char* type;
  const char* in;
  bool parses;       // with the checked parse
  const char* out;   // serialized after a partial parse; nullptr: same as in.
                     // Unknown fields are written after the known ones.
};

inline void check_wire_cases(std::span<const wire_case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = make(c.type);
    ASSERT_NE(message, nullptr) << c.type;
    const std::string in = unhex(c.in);
    EXPECT_EQ(message->ParseFromString(in), c.parses);
    ASSERT_TRUE(message->ParsePartialFromString(in));
    EXPECT_EQ(message->IsInitialized(), c.parses);
    EXPECT_EQ(message->SerializePartialAsString(), unhex(c.out ? c.out : c.in));
  }
}

}  // namespace schema_test
