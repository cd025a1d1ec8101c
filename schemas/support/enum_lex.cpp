#include "schemas/support/enum_lex.hpp"

#include "schemas/annotation.pb.h"

namespace zv {

namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The text a lookup compares against: the display text, or the name where the
// display text is missing or empty.
const std::string& lookup_key(const google::protobuf::EnumValueDescriptor* value) {
  const auto& options = value->options();
  if (options.HasExtension(zv::lex) && !options.GetExtension(zv::lex).empty())
    return options.GetExtension(zv::lex);
  return value->name();
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

std::string enum_value_lex(const google::protobuf::EnumValueDescriptor* value) {
  const auto& options = value->options();
  if (options.HasExtension(zv::lex)) return options.GetExtension(zv::lex);
  return value->name();
}

std::string enum_number_lex(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return enum_value_lex(value);
  return std::to_string(number);
}

const google::protobuf::EnumValueDescriptor* enum_value_by_lex(
    const google::protobuf::EnumDescriptor* type, std::string_view text) {
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* value = type->value(i);
    if (ascii_iequals(lookup_key(value), text)) return value;
  }
  return nullptr;
}

}  // namespace zv
