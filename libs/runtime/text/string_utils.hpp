#pragma once
// Small text helpers: English plural words, in-place trimming, emptying a
// string with its memory, and a NUL-safe bounded copy.

#include <cstddef>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

// "" for one, else "s". The text form answers "" only for the text "1".
inline const char* plural_s(bool one) { return one ? "" : "s"; }
inline const char* plural_s(const lstr_t& count) { return count.len == 1 && count.ptr[0] == '1' ? "" : "s"; }
inline const char* plural_was(bool one) { return one ? "was" : "were"; }
inline const char* plural_is(bool one) { return one ? "is" : "are"; }
inline const char* plural_has(bool one) { return one ? "has" : "have"; }
inline const char* plural_y(bool one) { return one ? "y" : "ies"; }

// Blank and the bytes 9..13 (tab, LF, VT, FF, CR).
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing is_space bytes in place.
void trim(std::string& s);
// `s` without its leading and trailing is_space bytes.
std::string trimmed(std::string s);

// Empties `s` and returns its memory to the allocator.
void free_string(std::string& s);

// Copies min(size - 1, strlen(src)) bytes and a NUL; nothing when size is 0.
// Returns dst.
char* strlcpy(char* dst, const char* src, size_t size);

}  // namespace runtime
