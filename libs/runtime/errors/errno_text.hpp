#pragma once
// Readable texts of system errors, and the default of abstract interfaces.

#include <string>

#include "runtime/errors/exceptions.hpp"

namespace runtime {

// The tidied system message for `e` followed by " (errno=<e>)".
std::string errno_text(const int& e);

// `format` with one "%s": errno_text of the current errno. Keeps errno.
std::string errno_format(const char* format);

// Raises BUG_exception "pure virtual `<name>' called".
[[noreturn]] void pure_virtual_called(const char* name);

}  // namespace runtime
