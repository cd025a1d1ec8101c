#pragma once
// Numeric IPv4 and IPv6 address texts: the one place of the library that reads
// and writes an IPv6 scope id. Pure functions apart from the interface-name
// lookups; safe on any thread.
//
// IPv6 texts are always bracketed: "[" address "]" or "[" address "%" scope "]",
// the scope being the interface name when the system knows one, else the index.
// Addresses print as inet_ntop writes them: the RFC 5952 form, with a dotted
// tail for IPv4-mapped and IPv4-compatible addresses (::ffff:1.2.3.4, ::1.2.3.4).

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace dns {

// Buffer sizes: a dotted quad with its NUL; the longest bracketed address with
// "%", an interface name and the NUL.
constexpr size_t ip4_text_size = 16;
constexpr size_t ip6_text_size = 66;

// inet_pton, else the classic shortened and hexadecimal forms of inet_addr
// (10.1 is 10.0.0.1). Refused: a dotted text with a part that has a leading
// zero (inet_addr would read it as octal), texts with anything but digits,
// hexadecimal digits, 'x' and '.', and whatever denotes 255.255.255.255 only
// through the fallback (4294967295).
bool parse_ip4(const char* text, in_addr* out);

// Plain or bracketed, with an optional "%scope". Without `scope` the scope text
// is ignored. With it, the scope is a number (automatic radix) or an interface
// name; one that names no interface (or the number 0) raises
// invalid_scopedid_exception. Other failures return false.
bool parse_ip6(const char* text, in6_addr* out, uint32_t* scope = nullptr);

// parse_ip4, else parse_ip6 with a scope output (so a bad scope raises).
bool is_numeric_address(const std::string& text);

// "%u.%u.%u.%u", most significant octet first; with `network_order` the value
// is taken as stored in network byte order. `out` holds ip4_text_size bytes.
char* ip4_text(uint32_t address, char* out, bool network_order);
void append_ip4_text(uint32_t address, std::string& out, bool network_order);

// The bracketed text into `out` of `size` bytes; null (errno ENOSPC) when the
// address does not fit. The scope piece is cut to the room left.
char* ip6_text(const in6_addr* address, char* out, size_t size, uint32_t scope);
// Never fails: a failed conversion appends "[" + the system error text + "]".
void append_ip6_text(const in6_addr* address, std::string& out, uint32_t scope);

}  // namespace dns
