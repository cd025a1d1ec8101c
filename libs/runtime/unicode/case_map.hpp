#pragma once
// Upper- and lower-case mapping of whole texts or of their first character,
// under ICU's default locale. Narrow texts are in the process charset.
//
// An empty input, or a mapping ICU marks invalid, gives a copy of the input.

#include <string>

#include "runtime/unicode/charset.hpp"

namespace unicode::local {

std::u16string to_upper(const std::u16string& in);
std::u16string to_lower(const std::u16string& in);
std::string to_upper(const text_t& in);
std::string to_lower(const text_t& in);

// Map only the first code point; the mapped text may be longer (sharp s
// upper-cases to "SS").
std::u16string upper_first(const std::u16string& in);
std::u16string lower_first(const std::u16string& in);
std::string upper_first(const text_t& in);
std::string lower_first(const text_t& in);

enum class mapping_t { upper, lower };

// `locale` null: ICU's default locale; otherwise ICU's canonical locale of it.
void case_map(std::u16string& out, mapping_t mapping, const std::u16string& in, const char* locale);

}  // namespace unicode::local
