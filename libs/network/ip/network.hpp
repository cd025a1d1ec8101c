#pragma once
// Plain IPv4 and IPv6 network values (address and prefix length): parsing,
// texts, containment, and IPv6 addresses as 128-bit big numbers.
//
// Dotted quads are read as the numeric address texts read them: a part with
// a leading zero is refused, so that an access-list entry and a connection
// target written the same way name the same host.

#include <cstdint>
#include <string>

#include "runtime/crypto/bignum.hpp"
#include "runtime/text/lstr.hpp"

namespace network::ip {

// Thrown by value by the network parsers asked for codes (throw_code).
enum network_parse_errors_t {
    npe_bad_prefix_number = 3,  // the prefix text after '/' is not a number
    npe_bad_ipv4 = 4,
    npe_bad_ipv6 = 5,
    npe_ipv4_prefix_range = 6,  // above 32
    npe_ipv6_prefix_range = 7,  // above 128
};

struct ipv4_network_t {
    uint32_t address = 0;  // host byte order: the first number of the text is the top byte
    uint8_t prefix = 32;

    // "address" or "address/prefix"; the address may stand in parentheses.
    // Raises ip_format_exception / ip_network_format_exception, or the codes.
    // The prefix is stored before the address is read.
    void parse(const runtime::lstr_t& text, uint8_t default_prefix, bool throw_code);
    void check_prefix(bool throw_code) const;
    bool contains(const ipv4_network_t& other) const;
    // 10.0.0.0/8
    void append_to(std::string& out) const;
    bool operator==(const ipv4_network_t&) const = default;
};

struct ipv6_network_t {
    uint8_t address[16] = {};  // network byte order
    uint8_t prefix = 128;

    // Plain or bracketed address, optional "%scope" (ignored), optional
    // "/prefix".
    void parse(const runtime::lstr_t& text, uint8_t default_prefix, bool throw_code);
    void check_prefix(bool throw_code) const;
    bool contains(const ipv6_network_t& other) const;
    // [2001:db8::]/32
    void append_to(std::string& out) const;
    bool operator==(const ipv6_network_t&) const = default;
};

// A whole number ("0x" hexadecimal, a leading 0 octal, else decimal; at most
// 32 bits) or four decimal parts of 0..255 without leading zeros. Never throws
// for a malformed text.
bool parse_ipv4_address(const runtime::lstr_t& text, uint32_t& address);

// Dotted decimal, most significant byte first.
void append_ipv4(uint32_t address, std::string& out);

// The address read as one 128-bit big-endian number, and back.
void ipv6_to_number(const uint8_t bytes[16], runtime::big::number& out);
void number_to_ipv6(const runtime::big::number& in, uint8_t bytes[16]);
// dns::parse_ip6 (plain or bracketed, optional scope stored through `scope`),
// then ipv6_to_number. False for an empty or unreadable text.
bool parse_ipv6_number(const runtime::lstr_t& text, runtime::big::number& out, uint32_t* scope);

}  // namespace network::ip
