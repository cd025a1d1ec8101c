#include "runtime/text/numbers.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

namespace runtime {

const char* const digit_alphabet = "0123456789";

namespace {

constexpr char lower_hex[] = "0123456789abcdef";
constexpr char upper_hex[] = "0123456789ABCDEF";

// "00".."99": two digits per division on the hot logging and protocol paths.
constexpr auto digit_pairs = [] {
    struct table_t {
        char text[200];
    } table{};
    for (int i = 0; i < 100; ++i) {
        table.text[2 * i] = static_cast<char>('0' + i / 10);
        table.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

// Writes the digits of `value` right-aligned ending at `end`; returns the
// first character written.
template <typename U>
char* write_digits_backwards(char* end, U value)
{
    while (value >= 100) {
        const unsigned pair = static_cast<unsigned>(value % 100) * 2;
        value /= 100;
        *--end = digit_pairs.text[pair + 1];
        *--end = digit_pairs.text[pair];
    }
    if (value >= 10) {
        const unsigned pair = static_cast<unsigned>(value) * 2;
        *--end = digit_pairs.text[pair + 1];
        *--end = digit_pairs.text[pair];
    } else {
        *--end = static_cast<char>('0' + value);
    }
    return end;
}

// The most negative value keeps its magnitude: it is taken in the unsigned
// type, never by negating the signed one.
template <typename T>
char* write_decimal_backwards(char* end, T value)
{
    using U = std::make_unsigned_t<T>;
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            char* first = write_digits_backwards(end, static_cast<U>(U(0) - static_cast<U>(value)));
            *--first = '-';
            return first;
        }
    }
    return write_digits_backwards(end, static_cast<U>(value));
}

constexpr size_t decimal_buffer = 24;

constexpr uint64_t powers_of_ten[20] = {
    1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull, 1000000000ull,
    10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
    1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
    10000000000000000000ull,
};

size_t digit_count(uint64_t value)
{
    if (value == 0)
        return 1;
    const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(value));
    const unsigned guess = (bits * 1233) >> 12;  // floor(bits * log10(2))
    return guess - (value < powers_of_ten[guess]) + 1;
}

// Sized first, then written from the least significant digit straight into
// the caller's buffer.
template <typename T>
size_t format_decimal(char* out, T value)
{
    using U = std::make_unsigned_t<T>;
    U magnitude = static_cast<U>(value);
    size_t sign = 0;
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) {
            magnitude = static_cast<U>(U(0) - magnitude);
            *out = '-';
            sign = 1;
        }
    }
    const size_t n = sign + digit_count(magnitude);
    write_digits_backwards(out + n, magnitude);
    return n;
}

template <typename T>
void append_decimal(T value, std::string& out)
{
    char buffer[decimal_buffer];
    char* end = buffer + sizeof buffer;
    char* first = write_decimal_backwards(end, value);
    out.append(first, end);
}

template <typename T>
void append_floating(T value, std::string& out)
{
    // Compared in the widest type: 1e20 rounded to a float is above 1e20.
    // NaN compares false both ways and so takes the fixed form, as "%f" does.
    constexpr long double threshold = 1e20L;
    const long double wide = value;
    const bool general = wide < -threshold || wide > threshold;
    char buffer[128];
    std::to_chars_result r = general
        ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6)
        : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (r.ec == std::errc())
        out.append(buffer, r.ptr);
}

void write_hex(char* out, uint64_t value, int digits, bool lower)
{
    const char* alphabet = lower ? lower_hex : upper_hex;
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = alphabet[value & 15];
        value >>= 4;
    }
}

std::string hex_text(uint64_t value, int digits, bool lower, bool prefix)
{
    char buffer[18];
    size_t n = 0;
    if (prefix) {
        buffer[n++] = '0';
        buffer[n++] = 'x';
    }
    write_hex(buffer + n, value, digits, lower);
    return std::string(buffer, n + static_cast<size_t>(digits));
}

const char* const size_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};

}  // namespace

char low_hex_dig(unsigned int value) { return lower_hex[value & 15]; }
char up_hex_dig(unsigned int value) { return upper_hex[value & 15]; }

size_t format_dec(char* out, unsigned int value) { return format_decimal(out, value); }
size_t format_dec(char* out, int value) { return format_decimal(out, value); }
size_t format_dec(char* out, unsigned long value) { return format_decimal(out, value); }
size_t format_dec(char* out, long value) { return format_decimal(out, value); }
size_t format_dec(char* out, unsigned long long value) { return format_decimal(out, value); }
size_t format_dec(char* out, long long value) { return format_decimal(out, value); }

void append_dec(unsigned char value, std::string& out) { append_decimal(value, out); }
void append_dec(signed char value, std::string& out) { append_decimal(value, out); }
void append_dec(unsigned short value, std::string& out) { append_decimal(value, out); }
void append_dec(short value, std::string& out) { append_decimal(value, out); }
void append_dec(unsigned int value, std::string& out) { append_decimal(value, out); }
void append_dec(int value, std::string& out) { append_decimal(value, out); }
void append_dec(unsigned long value, std::string& out) { append_decimal(value, out); }
void append_dec(long value, std::string& out) { append_decimal(value, out); }
void append_dec(unsigned long long value, std::string& out) { append_decimal(value, out); }
void append_dec(long long value, std::string& out) { append_decimal(value, out); }

void append_float(float value, std::string& out) { append_floating(value, out); }
void append_double(double value, std::string& out) { append_floating(value, out); }
void append_long_double(long double value, std::string& out) { append_floating(value, out); }

void append_hex(uint32_t value, std::string& out, bool lower, bool /*prefix*/)
{
    char buffer[10] = {'0', 'x'};
    write_hex(buffer + 2, value, 8, lower);
    out.append(buffer, sizeof buffer);
}

std::string hex8(uint32_t value, bool lower, bool prefix) { return hex_text(value, 8, lower, prefix); }
std::string hex16(uint64_t value, bool lower, bool prefix) { return hex_text(value, 16, lower, prefix); }

std::string group_digits(const lstr_t& digits, size_t width, size_t group, char separator, char pad)
{
    const size_t len = digits.size();
    const size_t separators = (group == 0 || len == 0) ? 0 : (len - 1) / group;
    const size_t grouped = len + separators;
    std::string out;
    out.reserve(width > grouped ? width : grouped);
    if (width > grouped)
        out.append(width - grouped, pad);
    size_t run = separators == 0 ? len : (len % group == 0 ? group : len % group);
    for (size_t i = 0; i < len; ++i) {
        if (run == 0) {
            out += separator;
            run = group;
        }
        out += digits.ptr[i];
        --run;
    }
    return out;
}

std::string to_grouped_string(uint32_t value, size_t width, char pad)
{
    return to_grouped_string(static_cast<uint64_t>(value), width, pad);
}

std::string to_grouped_string(uint64_t value, size_t width, char pad)
{
    char buffer[20];
    const size_t n = format_dec(buffer, value);
    return group_digits(lstr_t(buffer, n), width, 3, '\'', pad);
}

std::string format_size(uint64_t bytes)
{
    uint64_t remainder = 0;
    size_t divisions = 0;
    while (bytes > 1023 && divisions < 5) {
        remainder = bytes % 1024;
        bytes /= 1024;
        ++divisions;
    }
    std::string out;
    append_dec(bytes, out);
    if (divisions > 0 && remainder > 99) {
        out += '.';
        append_dec(remainder / 100, out);
    }
    out += size_units[divisions];
    return out;
}

}  // namespace runtime
