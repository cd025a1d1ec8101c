#include "runtime/text/quote.hpp"

#include <array>
#include <cstring>

#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/debug/monitoring.hpp"

namespace runtime {

namespace {

struct code_t {
    char text[3];
    uint8_t len;
};

constexpr std::array<code_t, 256> make_table()
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<code_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        if (b < 0x20 || b >= 0x7F)
            t[b] = {{'%', digits[b >> 4], digits[b & 15]}, 3};
        else if (b == ' ')
            t[b] = {{'%', 'S', 0}, 2};
        else if (b == '%')
            t[b] = {{'%', 'P', 0}, 2};
        else
            t[b] = {{static_cast<char>(b), 0, 0}, 1};
    }
    return t;
}

constexpr std::array<code_t, 256> table = make_table();

// Quotes n > 0 bytes into out (room for 3 * n); returns the bytes written. A
// CR or comma that ends the input is written by the table.
size_t quote_bytes(const unsigned char* p, size_t n, char* out)
{
    char* w = out;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (i + 1 < n && ((b == '\r' && p[i + 1] == '\n') || (b == ',' && p[i + 1] == ' '))) {
            w[0] = '%';
            w[1] = b == '\r' ? 'L' : 'M';
            w += 2;
            ++i;
            continue;
        }
        const code_t& c = table[b];
        std::memcpy(w, c.text, 3);  // within 3 * n: at most 3 * i bytes are written before byte i
        w += c.len;
    }
    return static_cast<size_t>(w - out);
}

struct measured_t {
    measured_t(uint64_t* calls, uint64_t* size, uint64_t* time, size_t length) : scope(time)
    {
        if (scope.active) {
            atomic_inc64(calls);
            atomic_add64(size, length);
        }
    }
    monitoring::scope_t scope;
};

}  // namespace

quote::quote(const void* data, size_t length, std::string& out)
{
    using s = stat::quote;
    measured_t measured(&s::calls, &s::size, &s::time, length);
    out.reserve(out.size() + length);
    if (length == 0) {
        out.append(quotes::qs_pz.ptr, quotes::qs_pz.len);
        return;
    }
    constexpr size_t chunk = 4096;
    char buffer[3 * chunk];
    const auto* p = static_cast<const unsigned char*>(data);
    while (length > 0) {
        size_t n = length < chunk ? length : chunk;
        // A CR or comma at the chunk's end may start a pair with the next byte.
        if (n < length && (p[n - 1] == '\r' || p[n - 1] == ','))
            --n;
        out.append(buffer, quote_bytes(p, n, buffer));
        p += n;
        length -= n;
    }
}

size_t quote_to(const void* data, size_t length, char* out)
{
    using s = quote::stat::quote;
    measured_t measured(&s::calls, &s::size, &s::time, length);
    if (length == 0) {
        std::memcpy(out, quotes::qs_pz.ptr, quotes::qs_pz.len);
        return quotes::qs_pz.len;
    }
    return quote_bytes(static_cast<const unsigned char*>(data), length, out);
}

void quote::dequote(const lstr_t& text, std::string& out)
{
    using s = stat::dequote;
    using exceptions_namespace::quoted_format_exception;
    measured_t measured(&s::calls, &s::size, &s::time, text.len);
    out.clear();
    if (text.len == 0 || text == quotes::qs_pz)
        return;
    out.reserve(text.len);
    const char* p = text.ptr;
    const size_t n = text.len;
    const int whole = static_cast<int>(text.len);
    for (size_t i = 0; i < n;) {
        if (p[i] != '%') {
            out += p[i++];
            continue;
        }
        if (i + 1 == n)
            quoted_format_exception::raise("single %% at end: \"%.*s\"", whole, p);
        switch (p[i + 1]) {
        case 'P': out += '%'; i += 2; continue;
        case 'S': out += ' '; i += 2; continue;
        case 'R': out += '\r'; i += 2; continue;
        case 'N': out += '\n'; i += 2; continue;
        case 'T': out += '\t'; i += 2; continue;
        case 'L': out += "\r\n"; i += 2; continue;
        case 'M': out += ", "; i += 2; continue;
        default: break;
        }
        if (i + 2 == n)
            quoted_format_exception::raise("single char after %%: \"%.*s\"", whole, p);
        const int hi = hex_value(p[i + 1]);
        const int lo = hex_value(p[i + 2]);
        if (hi < 0 || lo < 0)
            quoted_format_exception::raise("invalid quoted string \"%.*s\" at %lu", whole, p,
                                           static_cast<unsigned long>(i + 3));
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
    }
}

size_t quoted_size(const std::string& s)
{
    if (s.empty())
        return quotes::qs_pz.len;
    size_t n = 0;
    for (char c : s)
        n += table[static_cast<unsigned char>(c)].len;
    return n;
}

bool needs_quoting(const std::string& s)
{
    if (s.empty())
        return true;
    for (char c : s)
        if (table[static_cast<unsigned char>(c)].len > 1)
            return true;
    return false;
}

namespace quotes {

std::string encode(const lstr_t& text)
{
    if (text.len == 0)
        return qs_pz.to_string();
    std::string out;
    out.reserve(text.len);
    for (char c : text) {
        if (c == ' ')
            out += "%S";
        else if (c == '%')
            out += "%P";
        else
            out += c;
    }
    return out;
}

std::string decode(const lstr_t& text)
{
    std::string out;
    if (text == qs_pz)
        return out;
    out.reserve(text.len);
    bool pending = false;
    for (char c : text) {
        if (pending) {
            pending = false;
            if (c == 'S')
                out += ' ';
            else if (c == 'P')
                out += '%';
            else {
                out += '%';
                out += c;
            }
        } else if (c == '%') {
            pending = true;
        } else {
            out += c;
        }
    }
    if (pending)
        out += '%';
    return out;
}

}  // namespace quotes

}  // namespace runtime
