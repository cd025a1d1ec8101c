#pragma once
// Texts and outcome of the error message that replies carry.

#include "schemas/error.pb.h"

#include <string>

namespace zv {

// The display text of `code`; the decimal digits for a number with no value.
std::string zv_error_code_text(ErrorCode code);

// `what` when it is set (even if empty), else the display text of `code`.
std::string zv_error_text(const Error& error);

// A received error is a failure only when `code` is present and not EC_OK.
bool error_is_failure(const Error& error);

}  // namespace zv
