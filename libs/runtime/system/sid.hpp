#pragma once
// Security identifiers (binary layout of a Windows SID: revision, count,
// 48-bit big-endian authority, 32-bit little-endian sub-authorities), GUID
// text and backslash-hex escaping.

#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime::sid {

// "S-1-5-21-..." text of a binary identifier.
std::string to_text(const void* sid);
// The binary identifier of a text; empty on any error.
std::string from_text(const lstr_t& text);
// 8-4-4-4-12 upper-case hex in the byte order of a Windows GUID structure.
std::string guid_text(const void* guid);
// Letters and digits copied, every other byte as '\' and two upper-case hex digits.
std::string escape_binary(const lstr_t& data);
// At least 8 bytes, revision 1, length 8 + 4 x count (count read as signed 8-bit).
bool is_valid(const lstr_t& data);

}  // namespace runtime::sid
