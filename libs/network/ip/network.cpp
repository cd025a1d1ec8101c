#include "network/ip/network.hpp"

#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "network/dns/numeric.hpp"
#include "network/errors.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/text/numbers.hpp"

namespace network::ip {

namespace {

using exceptions_namespace::ip_format_exception;
using exceptions_namespace::ip_network_format_exception;
using exceptions_namespace::number_format_exception;

int length(const runtime::lstr_t& s) { return static_cast<int>(s.len); }

struct network_text_t {
    runtime::lstr_t address, prefix;
    bool has_prefix = false;
};

network_text_t split_network(const runtime::lstr_t& text)
{
    network_text_t parts;
    parts.prefix = text;
    parts.address = parts.prefix.cut('/', false);
    parts.has_prefix = !parts.prefix.empty();
    return parts;
}

// The prefix number, in full: a value of any size above the limit is refused
// later by check_prefix_value.
uint64_t read_prefix(const runtime::lstr_t& prefix, uint8_t default_prefix, const runtime::lstr_t& whole,
                     bool throw_code)
{
    if (prefix.empty())
        return default_prefix;
    try {
        return runtime::numbers::parse(prefix, 10, typeid(uint64_t));
    } catch (const number_format_exception::shell& cause) {
        if (throw_code)
            throw npe_bad_prefix_number;
        ip_network_format_exception::raise_because(cause, "invalid prefix length \"%.*s\" in IP network \"%.*s\" because of %s",
                                                   length(prefix), prefix.ptr, length(whole), whole.ptr, cause.what());
    }
}

void check_prefix_value(uint64_t prefix, unsigned limit, bool throw_code)
{
    if (prefix <= limit)
        return;
    if (throw_code)
        throw limit == 32 ? npe_ipv4_prefix_range : npe_ipv6_prefix_range;
    ip_network_format_exception::raise("invalid prefix length \"%llu\" because of it must be in range 0..%u",
                                       static_cast<unsigned long long>(prefix), limit);
}

uint8_t stored_prefix(uint64_t prefix) { return static_cast<uint8_t>(prefix > 255 ? 255 : prefix); }

bool is_decimal(const runtime::lstr_t& text)
{
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace

bool parse_ipv4_address(const runtime::lstr_t& text, uint32_t& address)
{
    if (is_decimal(text) || text.starts_with(runtime::lstr_t("0x", 2))) {
        try {
            address = static_cast<uint32_t>(runtime::numbers::parse(text, 0, typeid(uint32_t)));
            return true;
        } catch (const number_format_exception::shell&) {
        }
    }
    address = 0;
    std::vector<runtime::lstr_t> parts;
    text.split(parts, '.');
    if (parts.size() != 4)
        return false;
    int shift = 24;
    for (const runtime::lstr_t& part : parts) {
        if (part.empty() || (part.len > 1 && part[0] == '0'))
            return false;
        uint64_t value = 0;
        try {
            value = runtime::numbers::parse(part, 10, typeid(uint32_t));
        } catch (const exceptions::impl::exception::shell&) {
            return false;
        }
        if (value > 255)
            return false;
        address |= static_cast<uint32_t>(value) << shift;
        shift -= 8;
    }
    return true;
}

void ipv4_network_t::parse(const runtime::lstr_t& text, uint8_t default_prefix, bool throw_code)
{
    network_text_t parts = split_network(text);
    if (!parts.address.empty() && parts.address[0] == '(' && parts.address[parts.address.len - 1] == ')')
        parts.address = runtime::lstr_t(parts.address.ptr + 1, parts.address.len > 1 ? parts.address.len - 2 : 0);
    const uint64_t full_prefix = read_prefix(parts.prefix, default_prefix, text, throw_code);
    prefix = stored_prefix(full_prefix);
    if (!parse_ipv4_address(parts.address, address)) {
        if (throw_code)
            throw npe_bad_ipv4;
        if (parts.has_prefix)
            ip_format_exception::raise("invalid address \"%.*s\" in IP network \"%.*s\" because of it is not four "
                                       "numbers in range 0..255 delimited by period",
                                       length(parts.address), parts.address.ptr, length(text), text.ptr);
        ip_format_exception::raise("invalid IP address \"%.*s\" because of it is not four numbers in range 0..255 "
                                   "delimited by period",
                                   length(parts.address), parts.address.ptr);
    }
    check_prefix_value(full_prefix, 32, throw_code);
}

void ipv4_network_t::check_prefix(bool throw_code) const { check_prefix_value(prefix, 32, throw_code); }

bool ipv4_network_t::contains(const ipv4_network_t& other) const
{
    if (prefix == 0)
        return true;
    if (prefix > other.prefix)
        return false;
    const uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - prefix);
    return ((address ^ other.address) & mask) == 0;
}

void ipv4_network_t::append_to(std::string& out) const
{
    append_ipv4(address, out);
    out += '/';
    runtime::append_dec(out, static_cast<unsigned>(prefix));
}

void ipv6_network_t::parse(const runtime::lstr_t& text, uint8_t default_prefix, bool throw_code)
{
    const network_text_t parts = split_network(text);
    const uint64_t full_prefix = read_prefix(parts.prefix, default_prefix, text, throw_code);
    prefix = stored_prefix(full_prefix);
    const std::string address_text = parts.address.to_string();
    in6_addr value{};
    errno = 0;
    if (!dns::parse_ip6(address_text.c_str(), &value, nullptr)) {
        // inet_pton reports a malformed text without setting errno.
        const int saved = errno ? errno : EINVAL;
        if (throw_code)
            throw npe_bad_ipv6;
        ip_format_exception::raise("invalid address \"%.*s\" because of unable to parse IPv6 address because of %s",
                                   length(parts.address), parts.address.ptr, runtime::errno_text(saved).c_str());
    }
    std::memcpy(address, value.s6_addr, 16);
    check_prefix_value(full_prefix, 128, throw_code);
}

void ipv6_network_t::check_prefix(bool throw_code) const { check_prefix_value(prefix, 128, throw_code); }

bool ipv6_network_t::contains(const ipv6_network_t& other) const
{
    if (prefix == 0)
        return true;
    if (prefix > other.prefix)
        return false;
    const size_t kept = (prefix + 7u) / 8u;
    uint8_t mine[16], theirs[16];
    std::memcpy(mine, address, 16);
    std::memcpy(theirs, other.address, 16);
    if (prefix % 8) {
        const auto mask = static_cast<uint8_t>(0xFF << (8 - prefix % 8));
        mine[kept - 1] &= mask;
        theirs[kept - 1] &= mask;
    }
    return std::memcmp(mine, theirs, kept) == 0;
}

void ipv6_network_t::append_to(std::string& out) const
{
    in6_addr value;
    std::memcpy(value.s6_addr, address, 16);
    dns::append_ip6_text(&value, out, 0);
    out += '/';
    runtime::append_dec(out, static_cast<unsigned>(prefix));
}

void append_ipv4(uint32_t address, std::string& out) { dns::append_ip4_text(address, out, false); }

void ipv6_to_number(const uint8_t bytes[16], runtime::big::number& out)
{
    out = runtime::big::number(bytes[0]);
    for (int i = 1; i < 16; ++i) {
        out <<= 8;
        out |= runtime::big::number(bytes[i]);
    }
}

void number_to_ipv6(const runtime::big::number& in, uint8_t bytes[16])
{
    runtime::big::number rest(in);
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<uint8_t>(rest.low_word() & 0xFF);
        rest >>= 8;
    }
}

bool parse_ipv6_number(const runtime::lstr_t& text, runtime::big::number& out, uint32_t* scope)
{
    if (text.empty())
        return false;
    const std::string copy = text.to_string();
    in6_addr value{};
    if (!dns::parse_ip6(copy.c_str(), &value, scope))
        return false;
    ipv6_to_number(value.s6_addr, out);
    return true;
}

}  // namespace network::ip
