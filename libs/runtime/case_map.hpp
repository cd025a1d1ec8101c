#pragma once
// Case mapping of whole texts under ICU's default locale. Narrow texts are in
// the process charset; an empty input gives an empty output.

#include <string>

#include "runtime/charset.hpp"

namespace unicode::local {

std::string to_lower(const text_t& in);

}  // namespace unicode::local
