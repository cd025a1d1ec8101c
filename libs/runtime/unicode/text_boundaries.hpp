#pragma once
// Character, word and line boundaries and character classes (ICU default
// locale). A break iterator is built per call.

#include <cstddef>
#include <cstdint>
#include <string>

namespace unicode::local {

// `offset` when it is a boundary, else the boundary before it.
int32_t line_boundary(const std::u16string& text, int32_t offset);
int32_t word_boundary(const std::u16string& text, int32_t offset);

// Pointer past at most n user-perceived characters (grapheme clusters) of
// [begin, end); n becomes the number actually passed.
const char16_t* advance_chars(const char16_t* begin, const char16_t* end, size_t& n);

// Byte offset of the start of the user-perceived character holding byte pos
// of a UTF-8 text; pos at or past the end gives the size.
size_t char_start(const std::string& utf8, size_t pos);

bool is_print(int32_t c);
bool is_cntrl(int32_t c);
bool is_upper(int32_t c);
bool is_lower(int32_t c);
bool is_space(int32_t c);

}  // namespace unicode::local
