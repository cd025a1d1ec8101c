#include "runtime/unicode/utf8.hpp"

#include <cstdint>

namespace unicode::local {

namespace {

struct scan_t {
    size_t length;   // bytes examined that belong to this sequence
    bool complete;   // a well-formed sequence of `length` bytes
    bool cut;        // the text ended inside the sequence
    size_t needed;   // bytes a complete sequence of this lead has (0: no lead)
};

// Examines the sequence at text[i].
scan_t scan(const uint8_t* p, size_t n, size_t i)
{
    const uint8_t lead = p[i];
    if (lead < 0x80)
        return {1, true, false, 1};
    size_t needed;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        if (lead == 0xE0)
            lo = 0xA0;
        else if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        if (lead == 0xF0)
            lo = 0x90;
        else if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return {1, false, false, 0};
    }
    size_t k = 1;
    for (; k < needed; ++k) {
        if (i + k >= n)
            return {k, false, true, needed};
        const uint8_t b = p[i + k];
        const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!fits)
            return {k, false, false, needed};
    }
    return {needed, true, false, needed};
}

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

const char replacement[] = "\xEF\xBF\xBD";

}  // namespace

bool is_utf8(const text_t& text, bool strict)
{
    const uint8_t* p = bytes(text.ptr);
    const size_t n = text.len;
    for (size_t i = 0; i < n;) {
        const scan_t s = scan(p, n, i);
        if (s.complete) {
            i += s.length;
            continue;
        }
        if (strict || s.needed == 0)
            return false;
        // Tolerant: a sequence cut off by the end, or failing within the last
        // three bytes of the text.
        return s.cut || i + s.length + 3 >= n;
    }
    return true;
}

std::string replace_invalid_utf8(const text_t& text)
{
    std::string out;
    out.reserve(text.len);
    const uint8_t* p = bytes(text.ptr);
    for (size_t i = 0; i < text.len;) {
        const scan_t s = scan(p, text.len, i);
        if (s.complete)
            out.append(text.ptr + i, s.length);
        else
            out.append(replacement, 3);
        i += s.length;
    }
    return out;
}

void repair_utf8(std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const scan_t s = scan(bytes(text.data()), text.size(), i);
        if (s.complete) {
            i += s.length;
            continue;
        }
        text.replace(i, s.length, replacement, 3);
        i += 3;
    }
}

std::string& escape_invalid_utf8(std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < text.size();) {
        const scan_t s = scan(bytes(text.data()), text.size(), i);
        if (s.complete && text[i] != '\0') {
            i += s.length;
            continue;
        }
        // Escape byte by byte: the part's later bytes follow the first escape.
        const size_t count = s.complete ? 1 : s.length;
        for (size_t k = 0; k < count; ++k) {
            const uint8_t b = static_cast<uint8_t>(text[i]);
            const char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
            text.replace(i, 1, esc, 4);
            i += 4;
        }
    }
    return text;
}

namespace {

// The C1 controls U+0080..U+009F.
bool c1_control(const uint8_t* p) { return p[0] == 0xC2 && p[1] < 0xA0; }

// U+2028 and U+2029, which viewers take as line ends, and the bidirectional
// embeddings, overrides and isolates U+202A..U+202E and U+2066..U+2069,
// which reorder the rest of a line on screen.
bool layout_control(const uint8_t* p)
{
    return p[0] == 0xE2 &&
           ((p[1] == 0x80 && p[2] >= 0xA8 && p[2] <= 0xAE) || (p[1] == 0x81 && p[2] >= 0xA6 && p[2] <= 0xA9));
}

// The length of the well-formed sequence at p[i] when escape_controls keeps
// it, else 0.
size_t plain_length(const uint8_t* p, size_t n, size_t i)
{
    if (p[i] >= 0x20 && p[i] < 0x7f)
        return 1;
    if (p[i] < 0x80)
        return 0;
    const scan_t s = scan(p, n, i);
    if (!s.complete)
        return 0;
    if ((s.length == 2 && c1_control(p + i)) || (s.length == 3 && layout_control(p + i)))
        return 0;
    return s.length;
}

size_t plain_prefix(const uint8_t* p, size_t n)
{
    size_t i = 0;
    for (size_t k; i < n && (k = plain_length(p, n, i)) != 0;)
        i += k;
    return i;
}

}  // namespace

bool is_control_free(const text_t& text) { return plain_prefix(bytes(text.ptr), text.len) == text.len; }

std::string& escape_controls(std::string& text)
{
    const uint8_t* p = bytes(text.data());
    const size_t n = text.size();
    size_t i = plain_prefix(p, n);
    if (i == n)
        return text;
    static const char hex[] = "0123456789ABCDEF";
    std::string out(text, 0, i);
    out.reserve(n + 16);
    while (i < n) {
        if (const size_t k = plain_length(p, n, i)) {
            out.append(text, i, k);
            i += k;
            continue;
        }
        // A control, a C1 or layout control's bytes or an ill-formed part, byte by byte.
        const size_t count = p[i] < 0x80 ? 1 : scan(p, n, i).length;
        for (size_t k = 0; k < count; ++k) {
            const uint8_t b = p[i + k];
            const char esc[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
            out.append(esc, 4);
        }
        i += count;
    }
    text.swap(out);
    return text;
}

bool has_non_ascii(const text_t& text)
{
    for (size_t i = 0; i < text.len; ++i)
        if (static_cast<uint8_t>(text.ptr[i]) >= 0x80)
            return true;
    return false;
}

}  // namespace unicode::local
