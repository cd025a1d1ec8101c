#include "network/dns/numeric.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "network/errors.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/text/numbers.hpp"

namespace dns {

namespace {

// What inet_addr may read: digits, hexadecimal digits, the 'x' of "0x" and
// dots. (glibc's reader also accepts anything after a blank.)
bool fallback_characters(const char* text)
{
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' ||
              c == '.'))
            return false;
    }
    return true;
}

// A dotted text with a part like "010" or "0x1": the part would be read in
// another radix than the access-list parser reads it.
bool has_leading_zero_part(const char* text)
{
    if (!std::strchr(text, '.'))
        return false;
    for (const char* part = text; part; ) {
        const char* dot = std::strchr(part, '.');
        const size_t n = dot ? static_cast<size_t>(dot - part) : std::strlen(part);
        if (n > 1 && part[0] == '0')
            return true;
        part = dot ? dot + 1 : nullptr;
    }
    return false;
}

uint32_t scope_index(const std::string& scope_text, const char* whole)
{
    uint32_t index = 0;
    try {
        index = static_cast<uint32_t>(runtime::numbers::parse(runtime::lstr_t(scope_text), 0, typeid(uint32_t)));
    } catch (const exceptions_namespace::number_format_exception::shell&) {
        index = if_nametoindex(scope_text.c_str());
    }
    if (index == 0)
        exceptions_namespace::invalid_scopedid_exception::raise(
            "unknown interface/scoped ID \"%s\" in IPv6 address \"%s\"", scope_text.c_str(), whole);
    return index;
}

}  // namespace

bool parse_ip4(const char* text, in_addr* out)
{
    if (!text)
        return false;
    if (inet_pton(AF_INET, text, out) == 1)
        return true;
    if (!*text || !fallback_characters(text) || has_leading_zero_part(text))
        return false;
    const in_addr_t value = inet_addr(text);
    if (value == INADDR_NONE)
        return false;
    out->s_addr = value;
    return true;
}

bool parse_ip6(const char* text, in6_addr* out, uint32_t* scope)
{
    if (!text || !*text)
        return false;
    const size_t n = std::strlen(text);
    std::string part;
    if (text[0] == '[') {
        if (text[n - 1] != ']' || n < 2)
            return false;
        part.assign(text + 1, n - 2);
        if (part.empty())
            return false;
    } else if (text[n - 1] == ']') {
        return false;
    } else {
        part.assign(text, n);
    }
    std::string scope_text;
    const size_t percent = part.find('%');
    const bool has_scope = percent != std::string::npos;
    if (has_scope) {
        scope_text = part.substr(percent + 1);
        part.resize(percent);
    }
    if (inet_pton(AF_INET6, part.c_str(), out) != 1)
        return false;
    if (scope)
        *scope = has_scope ? scope_index(scope_text, text) : 0;
    return true;
}

bool is_numeric_address(const std::string& text)
{
    in_addr a4;
    if (parse_ip4(text.c_str(), &a4))
        return true;
    in6_addr a6;
    uint32_t scope = 0;
    return parse_ip6(text.c_str(), &a6, &scope);
}

char* ip4_text(uint32_t address, char* out, bool network_order)
{
    const uint32_t v = network_order ? ntohl(address) : address;
    char* p = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p += runtime::format_dec(p, (v >> shift) & 255u);
        if (shift)
            *p++ = '.';
    }
    *p = '\0';
    return out;
}

void append_ip4_text(uint32_t address, std::string& out, bool network_order)
{
    char buffer[ip4_text_size];
    out += ip4_text(address, buffer, network_order);
}

char* ip6_text(const in6_addr* address, char* out, size_t size, uint32_t scope)
{
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, address, text, sizeof text))
        return nullptr;
    const size_t n = std::strlen(text);
    if (size < n + 3) {
        errno = ENOSPC;
        return nullptr;
    }
    out[0] = '[';
    std::memcpy(out + 1, text, n);
    size_t at = n + 1;
    if (scope) {
        char name[IF_NAMESIZE + 1];
        char piece[IF_NAMESIZE + 12];
        piece[0] = '%';
        if (if_indextoname(scope, name))
            std::strcpy(piece + 1, name);
        else
            piece[1 + runtime::format_dec(piece + 1, scope)] = '\0';
        const size_t room = size - 2 - at;  // keeps "]" and the NUL
        const size_t len = std::min(room, std::strlen(piece));
        std::memcpy(out + at, piece, len);
        at += len;
    }
    out[at++] = ']';
    out[at] = '\0';
    return out;
}

void append_ip6_text(const in6_addr* address, std::string& out, uint32_t scope)
{
    char buffer[ip6_text_size];
    if (ip6_text(address, buffer, sizeof buffer, scope)) {
        out += buffer;
        return;
    }
    const int saved = errno;
    out += '[';
    out += runtime::errno_text(saved);
    out += ']';
}

}  // namespace dns
