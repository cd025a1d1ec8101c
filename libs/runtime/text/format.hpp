#pragma once
// printf-style formatting into std::string. Never throws for bad formats or
// lack of memory: the failure is written into the result text instead.

#include <cstdarg>
#include <cstddef>
#include <string>

#include "runtime/errors/exceptions.hpp"

namespace runtime {

void format(std::string& out, const char* format, va_list args) ZV_PRINTF(2, 0);
void format(std::string& out, const char* format, ...) ZV_PRINTF(2, 3);
std::string vformat(const char* format, va_list args) ZV_PRINTF(1, 0);
std::string format(const char* format, ...) ZV_PRINTF(1, 2);
// A format that is not in the source where its arguments are (a caller's
// format for arguments this code supplies, one built from a count): the
// compiler cannot check it, so such formats go through here and nowhere else.
std::string format_unchecked(const char* format, ...);

// Formats, then copies min(length, size - 1) bytes and a NUL into `buffer`;
// returns the bytes copied (0 and nothing written when size is 0).
size_t format_n(char* buffer, size_t size, const char* format, ...) ZV_PRINTF(3, 4);

namespace detail {
// The formatter every pass goes through (vsnprintf); tests replace it to
// count passes or to make a pass fail.
using vsnprintf_fn = int (*)(char*, size_t, const char*, va_list);
extern vsnprintf_fn format_vsnprintf;
}  // namespace detail

}  // namespace runtime
