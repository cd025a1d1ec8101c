#pragma once
// Number texts: decimal, floating-point and hexadecimal writers, grouping and
// byte sizes, and the parsers back from text. Nothing here depends on the
// process locale: digits, signs and separators are fixed ASCII characters.
// Parse failures raise exceptions_namespace::number_format_exception; a value
// that does not fit its target type is such a failure, never a wrap.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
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

// Integer parsers. Radix 0 reads "0x"/"0X" as hexadecimal and a leading "0" as
// octal (no sign after either prefix), else decimal; radix 8, 10 or 16 reads
// that radix after one optional '+' (and, for parse_signed, '-'). `target`
// names the caller's result type in error texts, and when it is a standard
// integer type the value must fit it. Any other radix raises BUG_exception.
int64_t parse_signed(const lstr_t& text, unsigned radix, const std::type_info& target);
uint64_t parse(const lstr_t& text, unsigned radix, const std::type_info& target);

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
