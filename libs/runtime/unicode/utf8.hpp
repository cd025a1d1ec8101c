#pragma once
// UTF-8 well-formedness (the Unicode Standard's table of well-formed byte
// sequences), repair and escaping. No ICU involved.
//
// An ill-formed part runs from a lead byte up to (not including) the first
// byte that does not fit its sequence; a byte that cannot start a sequence is
// an ill-formed part of its own. Scanning resumes at the byte that did not fit.

#include <string>

#include "runtime/unicode/charset.hpp"

namespace unicode::local {

// strict: the whole text is well-formed. Not strict: also accepts a text cut
// off inside its last sequence.
bool is_utf8(const text_t& text, bool strict);

// Each ill-formed part becomes one U+FFFD.
void repair_utf8(std::string& text);
std::string replace_invalid_utf8(const text_t& text);

// Each byte of an ill-formed part and each NUL becomes "\xHH"; returns text.
std::string& escape_invalid_utf8(std::string& text);

// Fits `text` on one line of a log: each control character (C0, DEL, the
// C1 controls U+0080..U+009F, the line and paragraph separators U+2028 and
// U+2029 and the bidirectional controls U+202A..U+202E and U+2066..U+2069,
// byte by byte), each NUL and each byte of an ill-formed part becomes
// "\xHH". Idempotent; a text with nothing to escape is left as it is.
std::string& escape_controls(std::string& text);
// True when escape_controls would leave `text` as it is.
bool is_control_free(const text_t& text);

bool has_non_ascii(const text_t& text);

}  // namespace unicode::local
