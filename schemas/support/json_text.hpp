#pragma once
// JSON texts of schema messages, printed by protobuf's JSON printer with its
// default options: compact, lowerCamelCase names, unset fields left out,
// 64-bit numbers as strings, bytes in base64, enum values by name.

#include "schemas/application.pb.h"
#include "schemas/qeskan_comment.pb.h"

#include <google/protobuf/message.h>

#include <optional>
#include <string>

namespace zv {

// The JSON text of `message`; nullopt when the printer refuses it.
std::optional<std::string> message_json(const google::protobuf::Message& message);

// The comment of a scan request: a QeskanComment holding `type`, as JSON
// (for instance {"type":"QESKAN_FULL"}).
std::string qeskan_comment_json(QeskanType type);

// `info` as JSON; the JSON of an empty AppExeInfo when the printer refuses it.
std::string app_exe_info_json(const AppExeInfo& info);

}  // namespace zv
