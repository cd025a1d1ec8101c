#pragma once
// International host names: labels holding a byte of 0x80 or above become
// "xn--" and their RFC 3492 Punycode encoding, and back. Pure functions, safe
// on any thread.
//
// Labels are the pieces between dots; a trailing dot ends the name without an
// empty label, an empty label elsewhere stays. Limits: a name of at most 255
// bytes (encoding), at most 63 characters after "xn--", a decoded label of at
// most 63 bytes. Failures raise dns_exception and yield no partial result.

#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace dns {

// ASCII labels stay as they are (case kept); a converted label is lower-cased
// first by Unicode rules, read as UTF-8 whatever the process locale.
std::string to_punycode(const runtime::lstr_t& name);

// Labels starting with "xn--" (case-sensitive) are decoded to UTF-8; others
// stay as they are.
std::string from_punycode(const runtime::lstr_t& name);

// RFC 3492 bias adaptation.
uint32_t punycode_adapt(uint32_t delta, uint32_t points, bool first_time);

}  // namespace dns
