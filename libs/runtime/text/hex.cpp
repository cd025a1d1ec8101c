#include "runtime/text/hex.hpp"

namespace runtime {

namespace {
constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";

void append_byte(std::string& out, unsigned char b, const char* digits)
{
    out += digits[b >> 4];
    out += digits[b & 15];
}

void append_word(std::string& out, uint32_t v)
{
    for (int shift = 28; shift >= 0; shift -= 4)
        out += upper_digits[(v >> shift) & 15];
}
}  // namespace

void to_hex(std::string& out, const void* data, size_t length, bool upper)
{
    const auto* p = static_cast<const unsigned char*>(data);
    const char* digits = upper ? upper_digits : lower_digits;
    out.reserve(out.size() + 2 * length);
    for (size_t i = 0; i < length; ++i)
        append_byte(out, p[i], digits);
}

std::string to_hex(const void* data, size_t length, bool upper)
{
    std::string out;
    to_hex(out, data, length, upper);
    return out;
}

void to_hex_dump(std::string& out, const void* data, size_t length, bool hex_length, bool upper)
{
    if (hex_length)
        append_word(out, static_cast<uint32_t>(length));
    else
        out += std::to_string(length);
    out += ' ';
    to_hex(out, data, length, upper);
}

std::string hex_text(const uint32_t& v)
{
    std::string out = "0x";
    append_word(out, v);
    return out;
}

std::string hex_text(const void* p)
{
    std::string out = "0x";
    const auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    append_word(out, static_cast<uint32_t>(v >> 32));
    append_word(out, static_cast<uint32_t>(v));
    return out;
}

void mail_header_encode(std::string& out, const void* data, size_t length)
{
    const auto* p = static_cast<const unsigned char*>(data);
    out += std::to_string(length);
    out += "b=?ASCII?Q?";
    for (size_t i = 0; i < length; ++i) {
        if (p[i] == '=') {
            out += "==";
        } else if (p[i] < 32 || p[i] > 126) {
            out += '=';
            append_byte(out, p[i], upper_digits);
        } else {
            out += static_cast<char>(p[i]);
        }
    }
    out += "?=";
}

}  // namespace runtime
