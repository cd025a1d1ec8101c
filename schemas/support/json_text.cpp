#include "schemas/support/json_text.hpp"

#include <google/protobuf/util/json_util.h>

namespace zv {

std::optional<std::string> message_json(const google::protobuf::Message& message) {
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out).ok()) return std::nullopt;
  return out;
}

std::string qeskan_comment_json(QeskanType type) {
  QeskanComment comment;
  comment.set_type(type);
  return message_json(comment).value_or(std::string());
}

std::string app_exe_info_json(const AppExeInfo& info) {
  if (auto text = message_json(info)) return *text;
  return message_json(AppExeInfo()).value_or("{}");
}

}  // namespace zv
