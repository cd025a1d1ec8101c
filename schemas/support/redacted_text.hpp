#pragma once
// Debug dumps of schema messages with their secrets masked. Every debug dump of
// a message goes through these, whatever the log level: a string or bytes
// field named "password" or "certificate" (a certificate body), at any depth,
// in repeated fields and extensions as well, prints as "***"; unknown fields
// are left out.

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace zv {

// The text a masked field shows in place of its value.
inline constexpr std::string_view redacted_mask = "***";

// Whether the field holds a secret that dumps mask.
bool is_secret_field(const google::protobuf::FieldDescriptor* field);

// The protobuf text format of `message` with its secrets masked, one field a
// line, as DebugString prints it.
std::string redacted_text(const google::protobuf::Message& message);

// The same on one line, as ShortDebugString prints it.
std::string redacted_short_text(const google::protobuf::Message& message);

}  // namespace zv
