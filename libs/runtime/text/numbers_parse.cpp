// The number parsers: integers with automatic radix, the floating-point
// grammar, hexadecimal digit strings, and lstr_t::to_number on top of them.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "runtime/errors/exceptions.hpp"
#include "runtime/debug/mbuf.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::number_format_exception;

// Byte -> hexadecimal digit value, -1 for every other byte.
constexpr auto hex_values = [] {
    struct table_t {
        signed char value[256];
    } table{};
    for (int c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9')
            table.value[c] = static_cast<signed char>(c - '0');
        else if (c >= 'A' && c <= 'F')
            table.value[c] = static_cast<signed char>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            table.value[c] = static_cast<signed char>(c - 'a' + 10);
        else
            table.value[c] = -1;
    }
    return table;
}();

int hex_value(char c) { return hex_values.value[static_cast<unsigned char>(c)]; }

// The readable name of a type, demangled only on the error paths.
class type_name_t {
public:
    explicit type_name_t(const std::type_info& type) { name_.demangle(type.name()); }
    const char* text() const { return name_.text() ? name_.text() : "?"; }

private:
    mbuf_t name_;
};

int text_width(const lstr_t& text) { return static_cast<int>(text.len); }

// Printable is fixed ASCII here, so that the message does not follow the
// process locale.
bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

[[noreturn]] void raise_invalid_character(const lstr_t& text, size_t index, const char* type)
{
    const unsigned char c = static_cast<unsigned char>(text.ptr[index]);
    const unsigned position = static_cast<unsigned>(index + 1);
    if (is_printable_ascii(c))
        number_format_exception::raise("invalid character '%c' (0x%02x) in \"%s\" number \"%.*s\" at position %u", c,
                                       c, type, text_width(text), text.ptr, position);
    number_format_exception::raise("invalid character \\x%02x in \"%s\" number \"%.*s\" at position %u", c, type,
                                   text_width(text), text.ptr, position);
}

[[noreturn]] void raise_invalid_character(const lstr_t& text, size_t index, const std::type_info& type)
{
    raise_invalid_character(text, index, type_name_t(type).text());
}

[[noreturn]] void raise_out_of_range(const lstr_t& text, const char* type)
{
    number_format_exception::raise("number \"%.*s\" is out of range of \"%s\"", text_width(text), text.ptr, type);
}

[[noreturn]] void raise_out_of_range(const lstr_t& text, const std::type_info& type)
{
    raise_out_of_range(text, type_name_t(type).text());
}

void check_not_empty(const lstr_t& text)
{
    if (text.empty())
        number_format_exception::raise("scanned number empty");
}

// ---- ranges of the target types ----

struct range_t {
    int64_t min;
    uint64_t max;
};

template <typename T>
constexpr range_t range_of_type()
{
    return {static_cast<int64_t>(std::numeric_limits<T>::min()), static_cast<uint64_t>(std::numeric_limits<T>::max())};
}

// The type_info objects of the fundamental types are unique, so the address
// test settles the usual case; equality by name is the rare fallback.
template <typename... T>
[[gnu::always_inline]] inline bool find_range(const std::type_info& target, range_t& out)
{
    return ((&target == &typeid(T) ? (out = range_of_type<T>(), true) : false) || ...) ||
        ((target == typeid(T) ? (out = range_of_type<T>(), true) : false) || ...);
}

// The range of a standard integer target; other targets (enumerations, class
// types) are bounded by the 64-bit result itself.
[[gnu::always_inline]] inline range_t target_range(const std::type_info& target, range_t fallback)
{
    range_t r = fallback;
    find_range<unsigned long, long, unsigned int, int, unsigned long long, long long, unsigned short, short,
               unsigned char, signed char, char, bool, wchar_t, char8_t, char16_t, char32_t>(target, r);
    return r;
}

// A magnitude with its sign, before it is checked against the target.
struct signed_magnitude_t {
    uint64_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
};

uint64_t negative_limit(const range_t& r) { return r.min < 0 ? uint64_t(0) - static_cast<uint64_t>(r.min) : 0; }

int64_t checked_signed(const signed_magnitude_t& v, const lstr_t& text, const std::type_info& target)
{
    const range_t r = target_range(target, range_of_type<int64_t>());
    const bool fits = !v.overflow && (v.negative ? v.magnitude <= negative_limit(r) : v.magnitude <= r.max);
    if (!fits)
        raise_out_of_range(text, target);
    return v.negative ? static_cast<int64_t>(uint64_t(0) - v.magnitude) : static_cast<int64_t>(v.magnitude);
}

uint64_t checked_unsigned(const signed_magnitude_t& v, const lstr_t& text, const std::type_info& target)
{
    const range_t r = target_range(target, range_of_type<uint64_t>());
    const bool fits = !v.overflow && (v.negative ? v.magnitude == 0 : v.magnitude <= r.max);
    if (!fits)
        raise_out_of_range(text, target);
    return v.magnitude;
}

// value = value * base + digit, remembering an overflow instead of wrapping.
void accumulate(signed_magnitude_t& v, unsigned base, unsigned digit)
{
    uint64_t next = 0;
    if (__builtin_mul_overflow(v.magnitude, base, &next) || __builtin_add_overflow(next, digit, &next))
        v.overflow = true;
    else
        v.magnitude = next;
}

// ---- integers ----

unsigned checked_radix(unsigned radix)
{
    if (radix != 0 && radix != 8 && radix != 10 && radix != 16)
        BUG_exception::raise("invalid conversion radix #%u", radix);
    return radix;
}

[[gnu::always_inline]] inline signed_magnitude_t scan_integer(const lstr_t& text, unsigned radix, bool accept_minus,
                                                               const std::type_info& target)
{
    check_not_empty(text);
    unsigned base = checked_radix(radix) == 0 ? 10 : radix;
    signed_magnitude_t v;
    size_t i = 0;
    if (radix == 0 && text.ptr[0] == '0') {
        const bool hex = text.len >= 2 && (text.ptr[1] == 'x' || text.ptr[1] == 'X');
        base = hex ? 16 : 8;
        i = hex ? 2 : 1;
    } else if (text.ptr[0] == '+') {
        i = 1;
    } else if (accept_minus && text.ptr[0] == '-') {
        v.negative = true;
        i = 1;
    }
    if (i == text.len)
        return v;
    const char* end = text.ptr + text.len;
    const char* stop = nullptr;
    if (base == 10) {
        // Nineteen digits cannot overflow 64 bits: that run needs no check.
        const char* p = text.ptr + i;
        const char* safe = end - p > 19 ? p + 19 : end;
        uint64_t value = 0;
        for (unsigned digit; p < safe && (digit = static_cast<unsigned char>(*p) - '0') <= 9; ++p)
            value = value * 10 + digit;
        v.magnitude = value;
        for (unsigned digit; p < end && (digit = static_cast<unsigned char>(*p) - '0') <= 9; ++p)
            accumulate(v, 10, digit);
        stop = p;
    } else {
        // The library's loop; it stops at the first byte that is no digit of
        // the base and reports an overflow after reading the whole run.
        const auto result = std::from_chars(text.ptr + i, end, v.magnitude, static_cast<int>(base));
        stop = result.ptr;
        if (result.ec == std::errc::result_out_of_range) {
            v.magnitude = 0;
            v.overflow = true;
        }
    }
    if (stop != end)
        raise_invalid_character(text, static_cast<size_t>(stop - text.ptr), target);
    return v;
}

// ---- the floating-point grammar ----

// The fields of [sign] digits [separator digits] [(E|e) [sign] digits].
struct decimal_text_t {
    bool negative = false;
    lstr_t integer;   // digits before the separator
    lstr_t fraction;  // digits after it
    bool exponent_negative = false;
    int64_t exponent = 0;  // magnitude, saturated at exponent_cap
};

// Beyond this every representable result is 0 or out of range already.
constexpr int64_t exponent_cap = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

decimal_text_t scan_decimal(const lstr_t& text, const char* type)
{
    check_not_empty(text);
    decimal_text_t d;
    size_t i = 0;
    if (text.ptr[0] == '+' || text.ptr[0] == '-') {
        d.negative = text.ptr[0] == '-';
        i = 1;
    }
    const size_t integer_start = i;
    size_t separator = SIZE_MAX;
    for (; i < text.len && text.ptr[i] != 'E' && text.ptr[i] != 'e'; ++i) {
        const char c = text.ptr[i];
        if ((c == '.' || c == ',') && separator == SIZE_MAX)
            separator = i;
        else if (!is_digit(c))
            raise_invalid_character(text, i, type);
    }
    const size_t mantissa_end = i;
    const size_t integer_end = separator == SIZE_MAX ? mantissa_end : separator;
    d.integer = lstr_t(text.ptr + integer_start, integer_end - integer_start);
    if (separator != SIZE_MAX)
        d.fraction = lstr_t(text.ptr + separator + 1, mantissa_end - separator - 1);
    if (i == text.len)
        return d;
    if (++i == text.len)
        number_format_exception::raise("empty exponent in \"%s\" number \"%.*s\"", type, text_width(text), text.ptr);
    if (text.ptr[i] == '+' || text.ptr[i] == '-') {
        d.exponent_negative = text.ptr[i] == '-';
        ++i;
    }
    for (; i < text.len; ++i) {
        if (!is_digit(text.ptr[i]))
            raise_invalid_character(text, i, type);
        d.exponent = std::min(exponent_cap, d.exponent * 10 + (text.ptr[i] - '0'));
    }
    return d;
}

// Powers up to 10^27 are exact in long double; the table spares powl on the
// common short texts.
constexpr auto small_powers = [] {
    struct table_t {
        long double value[28];
    } table{};
    long double p = 1;
    for (int i = 0; i < 28; ++i, p *= 10)
        table.value[i] = p;
    return table;
}();

long double pow10l(int64_t exponent)
{
    if (exponent >= 0 && exponent < 28)
        return small_powers.value[exponent];
    return std::pow(10.0L, static_cast<long double>(exponent));
}

// Fraction digits past this many no longer change a long double result.
constexpr size_t fraction_digits_kept = 30;

// I.F x 10^X in long double: with a positive exponent as I x 10^X plus F
// scaled by 10^(X-n), so that integral results stay exact.
long double decimal_value(const decimal_text_t& d)
{
    long double integer = 0;
    for (char c : d.integer)
        integer = integer * 10 + (c - '0');
    long double fraction = 0;
    const size_t n = std::min(d.fraction.size(), fraction_digits_kept);
    for (size_t k = 0; k < n; ++k)
        fraction = fraction * 10 + (d.fraction.ptr[k] - '0');
    const int64_t places = static_cast<int64_t>(n);
    const int64_t x = d.exponent;
    if (x == 0 && places == 0)
        return integer;
    if (d.exponent_negative) {
        const long double mantissa = integer + fraction / pow10l(places);
        // A power that overflows alone is applied in two halves: the result
        // then underflows to 0 or stays a tiny value, as it should.
        const long double p = pow10l(x);
        return std::isinf(p) ? mantissa / pow10l(x / 2) / pow10l(x - x / 2) : mantissa / p;
    }
    const long double whole = integer == 0 ? 0 : integer * pow10l(x);
    long double part = 0;
    if (fraction != 0) {
        if (places == x)
            part = fraction;
        else if (places > x)
            part = fraction / pow10l(places - x);
        else
            part = fraction * pow10l(x - places);
    }
    return whole + part;
}

// The common form, [+|-]digits[.digits][(e|E)[sign]digits], read by the
// library (correctly rounded); false for everything else, which the
// grammar's own reader handles with its errors and its limits.
template <typename T>
bool parse_plain_floating(const lstr_t& text, T& out)
{
    if constexpr (std::is_same_v<T, long double>) {
        return false;
    } else {
        const char* p = text.ptr;
        const char* end = p + text.len;
        if (p != end && *p == '+')
            ++p;
        const char* first = p != end && *p == '-' ? p + 1 : p;
        if (first == end || (!is_digit(*first) && *first != '.') || (first != p && p != text.ptr))
            return false;
        const auto [stop, error] = std::from_chars(p, end, out, std::chars_format::general);
        return error == std::errc() && stop == end;
    }
}

template <typename T>
T parse_floating(const lstr_t& text, const char* type)
{
    if (T quick; parse_plain_floating(text, quick))
        return quick;
    const decimal_text_t d = scan_decimal(text, type);
    long double value = decimal_value(d);
    if (std::isnan(value))
        value = 0;
    if constexpr (std::is_same_v<T, long double>) {
        if (std::isinf(value))
            raise_out_of_range(text, type);
    } else {
        // Values that round to the largest finite T still fit.
        constexpr T max = std::numeric_limits<T>::max();
        const long double limit = static_cast<long double>(max) +
            (static_cast<long double>(max) - static_cast<long double>(std::nextafter(max, T(0)))) / 2;
        if (!(value < limit))
            raise_out_of_range(text, type);
    }
    const T result = static_cast<T>(value);
    return d.negative ? -result : result;
}

// The grammar's value truncated toward zero, exactly in 64 bits.
signed_magnitude_t scaled_magnitude(const decimal_text_t& d)
{
    signed_magnitude_t v;
    v.negative = d.negative;
    const int64_t fraction_len = static_cast<int64_t>(d.fraction.size());
    const int64_t shift = (d.exponent_negative ? -d.exponent : d.exponent) - fraction_len;
    const int64_t total = static_cast<int64_t>(d.integer.size()) + fraction_len;
    const int64_t kept = shift >= 0 ? total : std::max<int64_t>(0, total + shift);
    for (int64_t k = 0; k < kept; ++k) {
        const int64_t il = static_cast<int64_t>(d.integer.size());
        const char c = k < il ? d.integer.ptr[k] : d.fraction.ptr[k - il];
        accumulate(v, 10, static_cast<unsigned>(c - '0'));
    }
    for (int64_t k = 0; k < shift && v.magnitude != 0 && !v.overflow; ++k)
        accumulate(v, 10, 0);
    return v;
}

}  // namespace

uint32_t parse_hex(const lstr_t& text)
{
    if (text.empty())
        number_format_exception::raise("empty string");
    uint32_t value = 0;
    bool overflow = false;
    for (size_t i = 0; i < text.len; ++i) {
        const int digit = hex_value(text.ptr[i]);
        if (digit < 0)
            number_format_exception::raise("illegal char 0x%02x in string \"%.*s\" at position %u",
                                           static_cast<unsigned char>(text.ptr[i]), text_width(text), text.ptr,
                                           static_cast<unsigned>(i + 1));
        overflow = overflow || value > 0x0FFFFFFFu;
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    if (overflow)
        raise_out_of_range(text, typeid(uint32_t));
    return value;
}

namespace numbers {

int64_t detail::parse_signed_text(const lstr_t& text, unsigned radix, const std::type_info& target)
{
    return checked_signed(scan_integer(text, radix, true, target), text, target);
}

uint64_t detail::parse_text(const lstr_t& text, unsigned radix, const std::type_info& target)
{
    return checked_unsigned(scan_integer(text, radix, false, target), text, target);
}

float parse_float(const lstr_t& text) { return parse_floating<float>(text, "float"); }
double parse_double(const lstr_t& text) { return parse_floating<double>(text, "double"); }
long double parse_long_double(const lstr_t& text) { return parse_floating<long double>(text, "long double"); }

int64_t parse_scaled_signed(const lstr_t& text, const std::type_info& target)
{
    const decimal_text_t d = scan_decimal(text, type_name_t(target).text());
    return checked_signed(scaled_magnitude(d), text, target);
}

uint64_t parse_scaled(const lstr_t& text, const std::type_info& target)
{
    const decimal_text_t d = scan_decimal(text, type_name_t(target).text());
    return checked_unsigned(scaled_magnitude(d), text, target);
}

}  // namespace numbers

template <typename T>
T lstr_t::to_number(unsigned radix) const
{
    if constexpr (std::is_same_v<T, float>)
        return numbers::parse_float(*this);
    else if constexpr (std::is_same_v<T, double>)
        return numbers::parse_double(*this);
    else if constexpr (std::is_same_v<T, long double>)
        return numbers::parse_long_double(*this);
    else if constexpr (std::is_signed_v<T>)
        return static_cast<T>(numbers::parse_signed(*this, radix, typeid(T)));
    else
        return static_cast<T>(numbers::parse(*this, radix, typeid(T)));
}

template signed char lstr_t::to_number<signed char>(unsigned) const;
template unsigned char lstr_t::to_number<unsigned char>(unsigned) const;
template short lstr_t::to_number<short>(unsigned) const;
template unsigned short lstr_t::to_number<unsigned short>(unsigned) const;
template int lstr_t::to_number<int>(unsigned) const;
template unsigned int lstr_t::to_number<unsigned int>(unsigned) const;
template long lstr_t::to_number<long>(unsigned) const;
template unsigned long lstr_t::to_number<unsigned long>(unsigned) const;
template long long lstr_t::to_number<long long>(unsigned) const;
template unsigned long long lstr_t::to_number<unsigned long long>(unsigned) const;
template float lstr_t::to_number<float>(unsigned) const;
template double lstr_t::to_number<double>(unsigned) const;
template long double lstr_t::to_number<long double>(unsigned) const;

}  // namespace runtime
