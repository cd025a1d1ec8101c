#include "schemas/support/redacted_text.hpp"

#include <google/protobuf/text_format.h>

#include <memory>
#include <vector>

namespace zv {

namespace {

namespace gp = google::protobuf;

void mask_secrets(gp::Message& message) {
  const auto* reflection = message.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  const std::string mask(redacted_mask);
  for (const auto* field : fields) {
    if (field->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          mask_secrets(*reflection->MutableRepeatedMessage(&message, field, i));
      } else {
        mask_secrets(*reflection->MutableMessage(&message, field));
      }
    } else if (is_secret_field(field)) {
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(message, field); ++i)
          reflection->SetRepeatedString(&message, field, i, mask);
      } else {
        reflection->SetString(&message, field, mask);
      }
    }
  }
}

std::string print(const gp::Message& message, bool single_line) {
  std::unique_ptr<gp::Message> copy(message.New());
  copy->CopyFrom(message);
  // Unknown fields are bytes of no known meaning, secrets perhaps: never shown.
  copy->DiscardUnknownFields();
  mask_secrets(*copy);
  gp::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*copy, &out);
  if (single_line && !out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

bool is_secret_field(const gp::FieldDescriptor* field) {
  return field->cpp_type() == gp::FieldDescriptor::CPPTYPE_STRING &&
         (field->name() == "password" || field->name() == "certificate");
}

std::string redacted_text(const gp::Message& message) { return print(message, false); }

std::string redacted_short_text(const gp::Message& message) { return print(message, true); }

}  // namespace zv
