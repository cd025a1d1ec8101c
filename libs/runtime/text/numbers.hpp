#pragma once
// Number texts: decimal, floating-point and hexadecimal writers, grouping and
// byte sizes, and the parsers back from text. Nothing here depends on the
// process locale: digits, signs and separators are fixed ASCII characters.
// Parse failures raise exceptions_namespace::number_format_exception; a value
// that does not fit its target type is such a failure, never a wrap.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "runtime/text/lstr.hpp"

namespace runtime {

extern const char* const digit_alphabet;  // "0123456789"

// Digit of value & 15: '0'-'9' then 'a'-'f' or 'A'-'F'.
char low_hex_dig(unsigned int value);
char up_hex_dig(unsigned int value);

// Decimal writers: no padding, no terminating NUL; return the characters
// written. Buffers: 10 characters for unsigned and 11 for signed 32-bit
// values, 20 for 64-bit values of either sign.
size_t format_dec(char* out, unsigned int value);
size_t format_dec(char* out, int value);
size_t format_dec(char* out, unsigned long value);
size_t format_dec(char* out, long value);
size_t format_dec(char* out, unsigned long long value);
size_t format_dec(char* out, long long value);

// Appends the decimal text ('-' first for a negative value) in one append.
void append_dec(unsigned char value, std::string& out);
void append_dec(signed char value, std::string& out);
void append_dec(unsigned short value, std::string& out);
void append_dec(short value, std::string& out);
void append_dec(unsigned int value, std::string& out);
void append_dec(int value, std::string& out);
void append_dec(unsigned long value, std::string& out);
void append_dec(long value, std::string& out);
void append_dec(unsigned long long value, std::string& out);
void append_dec(long long value, std::string& out);

// The same with the string first, as several callers write it.
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_dec(std::string& out, T value)
{
    append_dec(value, out);
}

template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string to_string(T value)
{
    std::string out;
    append_dec(value, out);
    return out;
}

// "%f" between -1e20 and 1e20 (and for NaN), "%g" beyond, as in the C locale;
// at most 128 characters are appended.
void append_float(float value, std::string& out);
void append_double(double value, std::string& out);
void append_long_double(long double value, std::string& out);

// Appends "0x" and exactly eight digits (the prefix is written whatever
// `prefix` says).
void append_hex(uint32_t value, std::string& out, bool lower, bool prefix);
// Eight or sixteen digits, "0x" first only when `prefix`.
std::string hex8(uint32_t value, bool lower, bool prefix);
std::string hex16(uint64_t value, bool lower, bool prefix);

// `digits` with `separator` before every run of `group` characters counted
// from the right, then left-padded with `pad` to `width`. A group of 0 inserts
// no separator.
std::string group_digits(const lstr_t& digits, size_t width, size_t group, char separator, char pad);

// Decimal text grouped by 3 with the apostrophe.
std::string to_grouped_string(uint32_t value, size_t width, char pad);
std::string to_grouped_string(uint64_t value, size_t width, char pad);
template <std::unsigned_integral T>
    requires(!std::same_as<T, uint32_t> && !std::same_as<T, uint64_t> && !std::same_as<T, bool>)
std::string to_grouped_string(T value, size_t width, char pad)
{
    return to_grouped_string(static_cast<uint64_t>(value), width, pad);
}

// Byte count in powers of 1,024: 1023B, 1KiB, 1.5KiB, 1.10KiB (2047), ... PiB.
std::string format_size(uint64_t bytes);

// Hexadecimal digits only (no prefix, no sign). Raises "empty string", the
// illegal-character error, or the range error beyond 32 bits.
uint32_t parse_hex(const lstr_t& text);

namespace numbers {

namespace detail {

// The full parsers, with every error; the inline forms below hand them any
// text their quick path does not take.
int64_t parse_signed_text(const lstr_t& text, unsigned radix, const std::type_info& target);
uint64_t parse_text(const lstr_t& text, unsigned radix, const std::type_info& target);

struct quick_limits_t {
    uint64_t negative;  // the largest magnitude of a negative value
    uint64_t positive;
};

template <typename T>
constexpr quick_limits_t quick_limits_of()
{
    // In 64 bits: narrower types would be promoted to int on the way.
    return {uint64_t(0) - static_cast<uint64_t>(static_cast<int64_t>(std::numeric_limits<T>::min())),
            static_cast<uint64_t>(std::numeric_limits<T>::max())};
}

// The limits of the common integer targets, found by the address of their
// type_info alone; false for any other target.
template <typename... T>
[[gnu::always_inline]] inline bool find_quick_limits(const std::type_info& target, quick_limits_t& out)
{
    return ((&target == &typeid(T) ? (out = quick_limits_of<T>(), true) : false) || ...);
}

// The value of N (4 or 8) ASCII digits at `p`, read at once on little-endian
// machines; false when any of the bytes is no digit.
template <int N>
[[gnu::always_inline]] inline bool digit_block(const char* p, uint64_t& value)
{
    static_assert(N == 4 || N == 8);
    if constexpr (std::endian::native != std::endian::little) {
        uint64_t v = 0;
        for (int i = 0; i < N; ++i) {
            const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0';
            if (digit > 9)
                return false;
            v = v * 10 + digit;
        }
        value = v;
        return true;
    } else if constexpr (N == 8) {
        uint64_t v = 0;
        std::memcpy(&v, p, 8);  // the first digit in the lowest byte
        constexpr uint64_t high = 0xF0F0F0F0F0F0F0F0u;
        if (((v & high) | (((v + 0x0606060606060606u) & high) >> 4)) != 0x3333333333333333u)
            return false;
        v = ((v & 0x0F0F0F0F0F0F0F0Fu) * 2561) >> 8;                  // pairs: 10 * first + second
        v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;              // fours: 100 * pair + pair
        value = ((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;  // 10000 * four + four
        return true;
    } else {
        uint32_t v = 0;
        std::memcpy(&v, p, 4);
        constexpr uint32_t high = 0xF0F0F0F0u;
        if (((v & high) | (((v + 0x06060606u) & high) >> 4)) != 0x33333333u)
            return false;
        const uint64_t pairs = ((v & 0x0F0F0F0Fu) * 2561u) >> 8;
        value = (((pairs & 0x00FF00FFu) * 6553601u) >> 16) & 0xFFFFu;
        return true;
    }
}

// One optional sign ('-' only when `accept_minus`) and 1-19 decimal digits,
// which cannot overflow 64 bits; false for every other text. Radix 0 reads
// decimal unless the text starts with '0'.
[[gnu::always_inline]] inline bool scan_quick_decimal(const lstr_t& text, unsigned radix, bool accept_minus,
                                                      uint64_t& magnitude, bool& negative)
{
    if ((radix != 10 && radix != 0) || text.len == 0 || text.len > 20)
        return false;
    const char* p = text.ptr;
    const char* const end = p + text.len;
    negative = accept_minus && *p == '-';
    if (negative || *p == '+')
        ++p;
    else if (radix == 0 && *p == '0')
        return false;
    if (p == end || end - p > 19)
        return false;
    uint64_t value = 0;
    for (uint64_t chunk = 0; end - p >= 8; p += 8) {
        if (!digit_block<8>(p, chunk))
            return false;
        value = value * 100000000 + chunk;
    }
    if (uint64_t chunk = 0; end - p >= 4) {
        if (!digit_block<4>(p, chunk))
            return false;
        value = value * 10000 + chunk;
        p += 4;
    }
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - '0';
        if (digit > 9)
            return false;
        value = value * 10 + digit;
    }
    magnitude = value;
    return true;
}

[[gnu::always_inline]] inline bool quick_integer(const lstr_t& text, unsigned radix, bool accept_minus,
                                                 const std::type_info& target, uint64_t& magnitude, bool& negative)
{
    quick_limits_t limits{};
    return scan_quick_decimal(text, radix, accept_minus, magnitude, negative) &&
        find_quick_limits<long, unsigned long, int, unsigned int, long long, unsigned long long, short,
                          unsigned short, signed char, unsigned char>(target, limits) &&
        magnitude <= (negative ? limits.negative : limits.positive);
}

}  // namespace detail

// Integer parsers. Radix 0 reads "0x"/"0X" as hexadecimal and a leading "0" as
// octal (no sign after either prefix), else decimal; radix 8, 10 or 16 reads
// that radix after one optional '+' (and, for parse_signed, '-'). `target`
// names the caller's result type in error texts, and when it is a standard
// integer type the value must fit it. Any other radix raises BUG_exception.
//
// Short decimal texts that fit a standard target are read inline; everything
// else (other radixes, prefixes, long texts, errors) goes to the full parser.
inline int64_t parse_signed(const lstr_t& text, unsigned radix, const std::type_info& target)
{
    uint64_t magnitude = 0;
    bool negative = false;
    if (detail::quick_integer(text, radix, true, target, magnitude, negative))
        return static_cast<int64_t>(negative ? uint64_t(0) - magnitude : magnitude);
    return detail::parse_signed_text(text, radix, target);
}

inline uint64_t parse(const lstr_t& text, unsigned radix, const std::type_info& target)
{
    uint64_t magnitude = 0;
    bool negative = false;
    if (detail::quick_integer(text, radix, false, target, magnitude, negative))
        return magnitude;
    return detail::parse_text(text, radix, target);
}

// Floating-point parsers: optional sign, '.' or ',' as the decimal separator,
// optional exponent after 'E' or 'e'. A finite value beyond the type's range
// raises the range error; a result too small to represent becomes 0.
float parse_float(const lstr_t& text);
double parse_double(const lstr_t& text);
long double parse_long_double(const lstr_t& text);

// The floating-point grammar computed exactly in 64-bit integers; a fraction
// left after the exponent is applied is truncated toward zero. The value must
// fit `target` as for parse_signed / parse.
int64_t parse_scaled_signed(const lstr_t& text, const std::type_info& target);
uint64_t parse_scaled(const lstr_t& text, const std::type_info& target);

}  // namespace numbers

// Typed reader: integers through numbers::parse_signed / numbers::parse with
// `radix`, floating types through their parser (radix unused).
template <typename T>
T to_number(const lstr_t& text, unsigned radix = 10)
{
    return text.to_number<T>(radix);
}

}  // namespace runtime
