#pragma once
// Display texts of schema enum values.
//
// An enum value may carry its display text in the option `lex`; the text of a
// value is that option when present, else the value's name, and a number that
// names no value is shown as its decimal digits. Lookups by text ignore ASCII
// letter case only, so they answer the same under every process locale.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <string_view>

namespace zv {

// The value's `lex` text when the option is set (even if empty), else its name.
std::string enum_value_lex(const google::protobuf::EnumValueDescriptor* value);

// The text of `number` within `type`: as enum_value_lex, or the decimal digits
// when `type` has no value with that number.
std::string enum_number_lex(const google::protobuf::EnumDescriptor* type, int number);

// The first value, in declaration order, whose `lex` text (its name where the
// text is empty) equals `text` without regard to ASCII case; null when none.
const google::protobuf::EnumValueDescriptor* enum_value_by_lex(
    const google::protobuf::EnumDescriptor* type, std::string_view text);

// True when `a` and `b` are equal after folding ASCII letters to upper case.
bool ascii_iequals(std::string_view a, std::string_view b);

template <class E>
std::string enum_lex(E value) {
  return enum_number_lex(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace zv
