#pragma once
// Hex forms of bytes and words, and the hex digit reader.

#include <cstddef>
#include <cstdint>
#include <string>

namespace runtime {

// Two digits per byte, high nibble first.
std::string to_hex(const void* data, size_t length, bool upper = false);
void to_hex(std::string& out, const void* data, size_t length, bool upper = false);  // appends

// Dump form: the length (decimal, or eight upper-case hex digits when
// `hex_length`), a blank, then the hex digits of the bytes. Appends.
void to_hex_dump(std::string& out, const void* data, size_t length, bool hex_length = false, bool upper = false);

// "0x" and eight upper-case hex digits.
std::string hex_text(const uint32_t& v);
// An address: "0x" and sixteen upper-case hex digits (full width).
std::string hex_text(const void* p);

// 0..15 for a hex digit of either case, -1 for any other byte.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Mail-header style text: the length in decimal, "b=?ASCII?Q?", each byte
// ("==" for '=', "=XX" below 32 or above 126, else itself), then "?=". Appends.
void mail_header_encode(std::string& out, const void* data, size_t length);

}  // namespace runtime
