#include "network/dns/punycode.hpp"

#include <limits>
#include <vector>

#include "network/errors.hpp"
#include "runtime/unicode/case_map.hpp"
#include "runtime/unicode/charset.hpp"

namespace dns {

namespace {

using exceptions_namespace::dns_exception;

constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72, initial_n = 128;
constexpr uint32_t max_u32 = std::numeric_limits<uint32_t>::max();
constexpr size_t max_name = 255, max_label = 63;
constexpr runtime::lstr_t prefix("xn--", 4);

uint32_t threshold(uint32_t k, uint32_t bias)
{
    return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

char encode_digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

uint32_t decode_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<uint32_t>(c - '0') + 26;
    if (c >= 'A' && c <= 'Z')
        return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<uint32_t>(c - 'a');
    return base;
}

bool has_high_byte(const runtime::lstr_t& label)
{
    for (const char c : label)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Lower case by the root locale's rules, on the UTF-8 bytes themselves (the
// process charset may be ASCII); ill-formed sequences become U+FFFD.
std::string lower_utf8(const runtime::lstr_t& label)
{
    std::u16string wide, lower;
    unicode::local::from_utf8(wide, label.ptr, label.len);
    unicode::local::case_map(lower, unicode::local::mapping_t::lower, wide, "root");
    return unicode::local::to_utf8(lower);
}

// Code points by the lead byte (0xF0+ four bytes, 0xE0+ three, other high
// bytes two), continuation bytes taken as they come.
std::vector<uint32_t> code_points(const runtime::lstr_t& label, const std::string& text)
{
    std::vector<uint32_t> points;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char lead = p[i];
        size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0x80 ? 1 : 0;
        uint32_t cp = extra == 3 ? lead & 0x07u : extra == 2 ? lead & 0x0Fu : extra == 1 ? lead & 0x1Fu : lead;
        if (extra && i + extra >= n)
            dns_exception::raise("Unable to convert `%.*s` to punycode because of met illegal char near %lu symbol",
                                 static_cast<int>(label.len), label.ptr, static_cast<unsigned long>(n));
        for (size_t j = 1; j <= extra; ++j)
            cp = cp << 6 | (p[i + j] & 0x3Fu);
        i += extra + 1;
        if (cp > 0x10FFFF)
            dns_exception::raise("Unable to convert `%.*s` to punycode because of met illegal char near %lu symbol",
                                 static_cast<int>(label.len), label.ptr, static_cast<unsigned long>(i));
        points.push_back(cp);
    }
    return points;
}

[[noreturn]] void too_long_encoding() { dns_exception::raise("Unable convert to punycode, because of output becomes too long"); }

void encode_label(const runtime::lstr_t& label, std::string& out)
{
    const std::vector<uint32_t> input = code_points(label, lower_utf8(label));
    std::string encoded;
    for (const uint32_t c : input)
        if (c < 0x80) {
            if (encoded.size() + 1 >= max_label)
                too_long_encoding();
            encoded += static_cast<char>(c);
        }
    const uint32_t basic = static_cast<uint32_t>(encoded.size());
    if (basic)
        encoded += '-';

    uint32_t n = initial_n, delta = 0, bias = initial_bias, h = basic;
    const uint32_t total = static_cast<uint32_t>(input.size());
    auto put = [&](uint32_t digit) {
        if (encoded.size() > max_label - 1)
            too_long_encoding();
        encoded += encode_digit(digit);
    };
    while (h < total) {
        uint32_t m = max_u32;
        for (const uint32_t c : input)
            if (c >= n && c < m)
                m = c;
        if ((max_u32 - delta) / (h + 1) < m - n)
            dns_exception::raise("Unable convert to punycode, because of delta overwlow");
        delta += (m - n) * (h + 1);
        n = m;
        for (const uint32_t c : input) {
            if (c < n && ++delta == 0)
                dns_exception::raise("Unable convert to punycode, because of delta overwlow");
            if (c != n)
                continue;
            uint32_t q = delta;
            for (uint32_t k = base;; k += base) {
                const uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                put(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            put(q);
            bias = punycode_adapt(delta, h + 1, h == basic);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    out += encoded;
}

void append_utf8(uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Byte offset of code point `index` in well-formed UTF-8.
size_t byte_offset(const std::string& text, uint32_t index)
{
    size_t at = 0;
    for (uint32_t i = 0; i < index && at < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[at]);
        at += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    }
    return at;
}

[[noreturn]] void too_long_decoding() { dns_exception::raise("Unable to convert from punycode, because of output becomes too long"); }
[[noreturn]] void illegal_digit() { dns_exception::raise("Unable to convert from punycode, because of decoded illegal char"); }

void decode_label(const runtime::lstr_t& part, std::string& out)
{
    const size_t dash = part.rfind('-');
    const size_t basic = dash == runtime::lstr_t::npos ? 0 : dash;
    std::string label;
    for (size_t j = 0; j < basic; ++j) {
        if (static_cast<unsigned char>(part[j]) >= 0x80)
            dns_exception::raise("Unable to convert from punycode, because of bad input %.*s",
                                 static_cast<int>(part.len), part.ptr);
        label += part[j];
    }
    if (label.size() > max_label)
        too_long_decoding();

    uint32_t n = initial_n, i = 0, bias = initial_bias, count = static_cast<uint32_t>(basic);
    for (size_t in = basic ? basic + 1 : 0; in < part.len; ++count) {
        const uint32_t old_i = i;
        uint32_t w = 1;
        for (uint32_t k = base;; k += base) {
            if (in >= part.len)
                dns_exception::raise(
                    "Unable to convert from punycode, because of bad input, probably, label isn't full");
            const uint32_t digit = decode_digit(part[in++]);
            if (digit >= base || digit > (max_u32 - i) / w)
                illegal_digit();
            i += digit * w;
            const uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > max_u32 / (base - t))
                dns_exception::raise("Unable convert from punycode, because of decoded illegal char");
            w *= base - t;
        }
        bias = punycode_adapt(i - old_i, count + 1, old_i == 0);
        if (i / (count + 1) > max_u32 - n)
            dns_exception::raise("Unable convert from punycode, because of overwlow");
        n += i / (count + 1);
        i %= count + 1;
        if (n > 0x10FFFF)
            dns_exception::raise("Unable convert from punycode, because of decoded too big value");
        if (n >= 0xD800 && n <= 0xDFFF)  // a surrogate has no UTF-8 form
            illegal_digit();
        std::string piece;
        append_utf8(n, piece);
        if (label.size() + piece.size() > max_label)
            too_long_decoding();
        label.insert(byte_offset(label, i), piece);
        ++i;
    }
    out += label;
}

template <class Convert>
std::string convert_labels(const runtime::lstr_t& name, Convert convert)
{
    std::vector<runtime::lstr_t> labels;
    name.split(labels, '.');
    std::string out;
    for (const runtime::lstr_t& label : labels) {
        convert(label, out);
        out += '.';
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

}  // namespace

uint32_t punycode_adapt(uint32_t delta, uint32_t points, bool first_time)
{
    delta = first_time ? delta / damp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

std::string to_punycode(const runtime::lstr_t& name)
{
    if (name.len > max_name)
        dns_exception::raise("Unable convert to punycode, because domain name too long");
    return convert_labels(name, [](const runtime::lstr_t& label, std::string& out) {
        if (!has_high_byte(label)) {
            out.append(label.ptr, label.len);
            return;
        }
        out += "xn--";
        encode_label(label, out);
    });
}

std::string from_punycode(const runtime::lstr_t& name)
{
    return convert_labels(name, [](const runtime::lstr_t& label, std::string& out) {
        if (!label.starts_with(prefix)) {
            out.append(label.ptr, label.len);
            return;
        }
        runtime::lstr_t part(label.ptr + prefix.len, label.len - prefix.len);
        decode_label(part, out);
    });
}

}  // namespace dns
