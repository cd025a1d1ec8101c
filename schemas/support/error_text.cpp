#include "schemas/support/error_text.hpp"

#include "schemas/support/enum_lex.hpp"

namespace zv {

std::string zv_error_code_text(ErrorCode code) { return enum_lex(code); }

std::string zv_error_text(const Error& error) {
  return error.has_what() ? error.what() : zv_error_code_text(error.code());
}

bool error_is_failure(const Error& error) { return error.has_code() && error.code() != EC_OK; }

}  // namespace zv
