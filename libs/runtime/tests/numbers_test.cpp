#include "runtime/text/numbers.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>

#include "runtime/errors/exceptions.hpp"
#include "german_locale.hpp"

using namespace runtime;
using exceptions_namespace::BUG_exception;
using exceptions_namespace::number_format_exception;

namespace {

// The message of the number_format_exception that `f` raises ("" when none).
std::string format_error(const std::function<void()>& f)
{
    try {
        f();
    } catch (const number_format_exception::shell& e) {
        return e.what();
    }
    return "";
}

template <typename T>
std::string with_to_chars(T value)
{
    char buffer[32];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

template <typename T>
std::string with_format_dec(T value)
{
    char buffer[20];
    return std::string(buffer, format_dec(buffer, value));
}

template <typename T>
void expect_writers_agree(std::mt19937_64& rng)
{
    std::uniform_int_distribution<T> any(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::uniform_int_distribution<int> shift(0, 8 * sizeof(T) - 1);
    for (int i = 0; i < 4000; ++i) {
        // Shifting spreads the values over every digit count.
        T value = any(rng);
        if (i % 2)
            value = static_cast<T>(value >> shift(rng));
        std::string appended = "x";
        append_dec(value, appended);
        ASSERT_EQ(appended, "x" + with_to_chars(value));
        if constexpr (sizeof(T) >= 4) {
            ASSERT_EQ(with_format_dec(value), with_to_chars(value));
        }
    }
    for (T edge : {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(9), T(10), T(99), T(100)}) {
        std::string s;
        append_dec(edge, s);
        EXPECT_EQ(s, with_to_chars(edge));
    }
}

}  // namespace

TEST(DecimalWriters, AgreeWithToCharsOnRandomValues)
{
    std::mt19937_64 rng(20240229);
    expect_writers_agree<uint8_t>(rng);
    expect_writers_agree<int8_t>(rng);
    expect_writers_agree<uint16_t>(rng);
    expect_writers_agree<int16_t>(rng);
    expect_writers_agree<uint32_t>(rng);
    expect_writers_agree<int32_t>(rng);
    expect_writers_agree<uint64_t>(rng);
    expect_writers_agree<int64_t>(rng);
    expect_writers_agree<unsigned long long>(rng);
    expect_writers_agree<long long>(rng);
}

TEST(DecimalWriters, EdgeValuesAndStringFirstForms)
{
    char buffer[20];
    EXPECT_EQ(format_dec(buffer, std::numeric_limits<int32_t>::min()), 11u);
    EXPECT_EQ(std::string(buffer, 11), "-2147483648");
    EXPECT_EQ(format_dec(buffer, 0u), 1u);
    EXPECT_EQ(buffer[0], '0');
    EXPECT_EQ(format_dec(buffer, std::numeric_limits<int64_t>::min()), 20u);
    EXPECT_EQ(std::string(buffer, 20), "-9223372036854775808");
    std::string s;
    append_dec(s, uint16_t(65535));
    append_dec(s, int32_t(-7));
    EXPECT_EQ(s, "65535-7");
    EXPECT_EQ(runtime::to_string(uint64_t(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(runtime::to_string(-5), "-5");
}

TEST(FloatWriters, FixedInsideThresholdGeneralBeyond)
{
    struct {
        double value;
        const char* text;
    } const cases[] = {
        {1.5, "1.500000"}, {-0.25, "-0.250000"}, {1e20, "100000000000000000000.000000"},
        {1e21, "1e+21"},   {-3e25, "-3e+25"},    {0.0, "0.000000"},
    };
    for (const auto& c : cases) {
        std::string s = "=";
        append_double(c.value, s);
        EXPECT_EQ(s, std::string("=") + c.text) << c.value;
    }
    std::string s;
    append_double(std::nan(""), s);
    EXPECT_EQ(s, "nan");
    s.clear();
    append_float(2.5f, s);
    append_long_double(1e30L, s);
    EXPECT_EQ(s, "2.5000001e+30");
    s.clear();
    append_float(1e20f, s);  // 100000002004087734272, just above the threshold
    s += ' ';
    append_float(-1e20f, s);
    EXPECT_EQ(s, "1e+20 -1e+20");
}

TEST(HexWriters, FixedWidthAndPrefix)
{
    std::string s;
    append_hex(0xABCD, s, false, false);
    EXPECT_EQ(s, "0x0000ABCD");
    append_hex(0xABCD, s, true, true);
    EXPECT_EQ(s, "0x0000ABCD0x0000abcd");
    EXPECT_EQ(hex8(0xdeadbeef, false, false), "DEADBEEF");
    EXPECT_EQ(hex8(1, true, true), "0x00000001");
    EXPECT_EQ(hex16(0x0123456789abcdefull, true, false), "0123456789abcdef");
    EXPECT_EQ(hex16(0xfull, false, true), "0x000000000000000F");
    EXPECT_EQ(low_hex_dig(11), 'b');
    EXPECT_EQ(up_hex_dig(11), 'B');
}

TEST(Grouping, DigitsSizesAndGroupedStrings)
{
    EXPECT_EQ(group_digits("1234567", 0, 3, '\'', ' '), "1'234'567");
    EXPECT_EQ(group_digits("123", 0, 3, '\'', ' '), "123");
    EXPECT_EQ(group_digits("123456", 0, 3, '\'', ' '), "123'456");
    EXPECT_EQ(group_digits("1234567", 10, 3, '\'', ' '), " 1'234'567");
    EXPECT_EQ(group_digits("12345", 0, 2, ',', ' '), "1,23,45");
    EXPECT_EQ(group_digits("", 3, 3, ',', '*'), "***");
    EXPECT_EQ(group_digits("1234", 0, 0, ',', ' '), "1234");
    EXPECT_EQ(to_grouped_string(uint32_t(1234567), 0, ' '), "1'234'567");
    EXPECT_EQ(to_grouped_string(uint64_t(18446744073709551615ull), 0, ' '), "18'446'744'073'709'551'615");
    EXPECT_EQ(to_grouped_string(uint32_t(12), 4, '0'), "0012");

    struct {
        uint64_t bytes;
        const char* text;
    } const sizes[] = {
        {0, "0B"},           {1000, "1000B"},    {1023, "1023B"},           {1024, "1KiB"},
        {1536, "1.5KiB"},    {2047, "1.10KiB"},  {1048576, "1MiB"},         {1024ull << 30, "1TiB"},
        {1024ull << 40, "1PiB"}, {1024ull << 50, "1024PiB"}, {UINT64_MAX, "16383.10PiB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(IntegerParsers, ValuesAndMessagesWithPositions)
{
    struct {
        const char* text;
        unsigned radix;
        bool is_signed;
        int64_t value;
        const char* error;
    } const cases[] = {
        {"0x1F", 0, false, 31, ""},
        {"0X1f", 0, false, 31, ""},
        {"017", 0, false, 15, ""},
        {"0", 0, false, 0, ""},
        {"0x", 0, false, 0, ""},
        {"+12", 0, false, 12, ""},
        {"+", 10, false, 0, ""},
        {"ff", 16, false, 255, ""},
        {"777", 8, false, 511, ""},
        {"09", 0, false, 0, "invalid character '9' (0x39) in \"unsigned long\" number \"09\" at position 2"},
        {"-12", 0, false, 0, "invalid character '-' (0x2d) in \"unsigned long\" number \"-12\" at position 1"},
        {"0x10", 16, false, 0, "invalid character 'x' (0x78) in \"unsigned long\" number \"0x10\" at position 2"},
        {"0x+1", 0, false, 0, "invalid character '+' (0x2b) in \"unsigned long\" number \"0x+1\" at position 3"},
        {"12a", 10, false, 0, "invalid character 'a' (0x61) in \"unsigned long\" number \"12a\" at position 3"},
        {"1\x01", 10, false, 0, "invalid character \\x01 in \"unsigned long\" number \"1\x01\" at position 2"},
        {"7\xe4", 10, false, 0, "invalid character \\xe4 in \"unsigned long\" number \"7\xe4\" at position 2"},
        {"", 0, false, 0, "scanned number empty"},
        {"-12", 0, true, -12, ""},
        {"-12", 10, true, -12, ""},
        {"-0x10", 0, true, 0, "invalid character 'x' (0x78) in \"long\" number \"-0x10\" at position 3"},
        {"--1", 10, true, 0, "invalid character '-' (0x2d) in \"long\" number \"--1\" at position 2"},
        {"18446744073709551615", 10, false, -1, ""},
        {"18446744073709551616", 10, false, 0, "number \"18446744073709551616\" is out of range of \"unsigned long\""},
        {"0x10000000000000000", 0, false, 0, "number \"0x10000000000000000\" is out of range of \"unsigned long\""},
        {"184467440737095516160z", 10, false, 0,
         "invalid character 'z' (0x7a) in \"unsigned long\" number \"184467440737095516160z\" at position 22"},
        {"-9223372036854775808", 10, true, INT64_MIN, ""},
        {"9223372036854775807", 10, true, INT64_MAX, ""},
        {"9223372036854775808", 10, true, 0, "number \"9223372036854775808\" is out of range of \"long\""},
        {"-9223372036854775809", 10, true, 0, "number \"-9223372036854775809\" is out of range of \"long\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t got = 0;
        const std::string error = format_error([&] {
            got = c.is_signed ? numbers::parse_signed(c.text, c.radix, typeid(long))
                              : static_cast<int64_t>(numbers::parse(c.text, c.radix, typeid(unsigned long)));
        });
        EXPECT_EQ(error, c.error);
        if (!*c.error) {
            EXPECT_EQ(got, c.value);
        }
    }
}

TEST(IntegerParsers, TypedReadersRefuseValuesOutsideTheirType)
{
    EXPECT_EQ(lstr_t("-2147483648").to_number<int>(10), INT32_MIN);
    EXPECT_EQ(lstr_t("4294967295").to_number<unsigned>(10), UINT32_MAX);
    EXPECT_EQ(to_number<unsigned long>("0x7f", 0), 127u);
    EXPECT_EQ(to_number<double>("2,5"), 2.5);
    EXPECT_EQ(format_error([] { lstr_t("2147483648").to_number<int>(10); }),
              "number \"2147483648\" is out of range of \"int\"");
    EXPECT_EQ(format_error([] { lstr_t("4294967296").to_number<unsigned>(10); }),
              "number \"4294967296\" is out of range of \"unsigned int\"");
    EXPECT_EQ(format_error([] { lstr_t("256").to_number<unsigned char>(10); }),
              "number \"256\" is out of range of \"unsigned char\"");
    EXPECT_EQ(format_error([] { numbers::parse_signed("-1", 10, typeid(unsigned)); }),
              "number \"-1\" is out of range of \"unsigned int\"");
    EXPECT_EQ(format_error([] { lstr_t("x").to_number<long long>(10); }),
              "invalid character 'x' (0x78) in \"long long\" number \"x\" at position 1");
    // The view need not end in NUL: only its own bytes are read and quoted.
    EXPECT_EQ(lstr_t("123456", 3).to_number<int>(10), 123);
    EXPECT_EQ(format_error([] { lstr_t("1x99", 2).to_number<int>(10); }),
              "invalid character 'x' (0x78) in \"int\" number \"1x\" at position 2");
}

// The inline decimal path and the full parser agree on every text: value,
// or error text (a range error, the position of a bad byte in an
// eight-digit block), for every target the inline path knows.
TEST(IntegerParsers, InlinePathAgreesWithTheFullParser)
{
    std::mt19937 rng(7);
    const std::string bytes = "0123456789012345678999+-x/:\x80 ";
    std::vector<std::string> texts = {"0", "-0", "+0", "+", "-", "09", "-09", "1234567x9", "12345678", "-12345678",
                                      "99999999999999999999", "9999999999999999999", "-9223372036854775808",
                                      "-9223372036854775809", "18446744073709551615", "4294967296", "-2147483649",
                                      "65536", "-32769", "256", "-129", "00000000000000000001"};
    for (int i = 0; i < 2000; ++i) {
        std::string text(rng() % 22, '0');
        for (char& c : text)
            c = rng() % 8 == 0 ? bytes[rng() % bytes.size()] : static_cast<char>('0' + rng() % 10);
        texts.push_back(text);
    }
    const auto outcome = [](auto parse) {
        std::string text;
        int64_t value = 0;
        text = format_error([&] { value = static_cast<int64_t>(parse()); });
        return text.empty() ? std::to_string(value) : text;
    };
    const std::type_info* targets[] = {&typeid(long),         &typeid(unsigned long),  &typeid(int),
                                       &typeid(unsigned int), &typeid(long long),      &typeid(unsigned long long),
                                       &typeid(short),        &typeid(unsigned short), &typeid(signed char),
                                       &typeid(unsigned char)};
    for (const std::string& text : texts) {
        for (const std::type_info* target : targets) {
            for (unsigned radix : {0u, 10u}) {
                SCOPED_TRACE(text + " " + target->name() + " " + std::to_string(radix));
                EXPECT_EQ(outcome([&] { return numbers::parse_signed(text, radix, *target); }),
                          outcome([&] { return numbers::detail::parse_signed_text(text, radix, *target); }));
                EXPECT_EQ(outcome([&] { return numbers::parse(text, radix, *target); }),
                          outcome([&] { return numbers::detail::parse_text(text, radix, *target); }));
            }
        }
    }
}

TEST(IntegerParsers, InvalidRadixIsAnInternalError)
{
    for (unsigned radix : {1u, 2u, 7u, 36u}) {
        try {
            numbers::parse("1", radix, typeid(int));
            FAIL() << radix;
        } catch (const BUG_exception::shell& e) {
            EXPECT_EQ(std::string(e.what()), "invalid conversion radix #" + std::to_string(radix));
        }
    }
}

TEST(FloatParsers, ValuesAndMessages)
{
    struct {
        const char* text;
        double value;
        const char* error;
    } const cases[] = {
        {"1.25e2", 125, ""},
        {"1,5", 1.5, ""},
        {"1.5e-1", 0.15, ""},
        {"-2.5", -2.5, ""},
        {"+7", 7, ""},
        {"1e+", 1, ""},
        {"1e-", 1, ""},
        {"3.", 3, ""},
        {".5", 0.5, ""},
        {"12.345e1", 123.45, ""},
        {"1.5e3", 1500, ""},
        {"123456789e-3", 123456.789, ""},
        {"0.000001e310", 1e304, ""},
        {"1e-400", 0, ""},
        {"0e99999999999999", 0, ""},
        {"1e-99999999999999", 0, ""},
        {"1.7976931348623157e308", DBL_MAX, ""},
        {"2E", 0, "empty exponent in \"double\" number \"2E\""},
        {"1.2.3", 0, "invalid character '.' (0x2e) in \"double\" number \"1.2.3\" at position 4"},
        {"+-1", 0, "invalid character '-' (0x2d) in \"double\" number \"+-1\" at position 2"},
        {"inf", 0, "invalid character 'i' (0x69) in \"double\" number \"inf\" at position 1"},
        {"+2.5e-1", 0.25, ""},
        {"1.2,3", 0, "invalid character ',' (0x2c) in \"double\" number \"1.2,3\" at position 4"},
        {"1e5e1", 0, "invalid character 'e' (0x65) in \"double\" number \"1e5e1\" at position 4"},
        {"1e2.", 0, "invalid character '.' (0x2e) in \"double\" number \"1e2.\" at position 4"},
        {" 1", 0, "invalid character ' ' (0x20) in \"double\" number \" 1\" at position 1"},
        {"", 0, "scanned number empty"},
        {"1e400", 0, "number \"1e400\" is out of range of \"double\""},
        {"-1e400", 0, "number \"-1e400\" is out of range of \"double\""},
        {"0.5e99999", 0, "number \"0.5e99999\" is out of range of \"double\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        double got = -1;
        EXPECT_EQ(format_error([&] { got = numbers::parse_double(c.text); }), c.error);
        if (!*c.error) {
            EXPECT_EQ(got, c.value);
        }
    }
    EXPECT_EQ(numbers::parse_float("3.4028235e38"), FLT_MAX);
    EXPECT_EQ(format_error([] { numbers::parse_float("1e39"); }), "number \"1e39\" is out of range of \"float\"");
    EXPECT_EQ(format_error([] { numbers::parse_float("x"); }),
              "invalid character 'x' (0x78) in \"float\" number \"x\" at position 1");
    EXPECT_EQ(numbers::parse_long_double("1e400"), 1e400L);
    EXPECT_EQ(format_error([] { numbers::parse_long_double("1e5000"); }),
              "number \"1e5000\" is out of range of \"long double\"");
    // A long fraction keeps its value instead of overflowing into NaN.
    EXPECT_DOUBLE_EQ(numbers::parse_double("0." + std::string(6000, '5')), 5.0 / 9.0);
}

TEST(FloatParsers, ReadBackShortestTextsOfRandomDoubles)
{
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (int i = 0; i < 2000; ++i) {
        const double value = mantissa(rng) * std::pow(10.0, exponent(rng));
        char buffer[64];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        const double back = numbers::parse_double(lstr_t(buffer, static_cast<size_t>(r.ptr - buffer)));
        ASSERT_NEAR(back, value, std::abs(value) * 4 * DBL_EPSILON) << std::string(buffer, r.ptr);
    }
}

TEST(ScaledParsers, ExactIntegersOfTheFloatGrammar)
{
    EXPECT_EQ(numbers::parse_scaled("1.5e3", typeid(unsigned long)), 1500u);
    EXPECT_EQ(numbers::parse_scaled("12e-1", typeid(unsigned long)), 1u);
    EXPECT_EQ(numbers::parse_scaled("0.000e99999999", typeid(unsigned long)), 0u);
    EXPECT_EQ(numbers::parse_scaled("1e19", typeid(unsigned long)), 10000000000000000000u);
    EXPECT_EQ(numbers::parse_scaled_signed("-2,7", typeid(long)), -2);
    EXPECT_EQ(numbers::parse_scaled_signed("-9.223372036854775808e18", typeid(long)), INT64_MIN);
    EXPECT_EQ(format_error([] { numbers::parse_scaled_signed("1e19", typeid(long)); }),
              "number \"1e19\" is out of range of \"long\"");
    EXPECT_EQ(format_error([] { numbers::parse_scaled("-1", typeid(unsigned long)); }),
              "number \"-1\" is out of range of \"unsigned long\"");
    EXPECT_EQ(format_error([] { numbers::parse_scaled("3e", typeid(unsigned long)); }),
              "empty exponent in \"unsigned long\" number \"3e\"");
}

TEST(HexParser, ValuesAndMessages)
{
    EXPECT_EQ(parse_hex("ff"), 255u);
    EXPECT_EQ(parse_hex("DeadBeef"), 0xdeadbeefu);
    EXPECT_EQ(parse_hex("000000001"), 1u);
    EXPECT_EQ(format_error([] { parse_hex(""); }), "empty string");
    EXPECT_EQ(format_error([] { parse_hex("1g"); }), "illegal char 0x67 in string \"1g\" at position 2");
    EXPECT_EQ(format_error([] { parse_hex("100000000"); }), "number \"100000000\" is out of range of \"unsigned int\"");
}

TEST(NumberTexts, DoNotFollowTheProcessLocale)
{
    if (!testing_support::use_german_locale("numbers"))
        GTEST_SKIP() << "no German locale could be generated";
    char check[32];
    std::snprintf(check, sizeof check, "%.1f", 1.5);
    EXPECT_STREQ(check, "1,5");  // the locale is really in force
    std::string s;
    append_double(1.5, s);
    append_float(1e25f, s);
    EXPECT_EQ(s, "1.5000001e+25");
    EXPECT_EQ(numbers::parse_double("1.5"), 1.5);
    EXPECT_EQ(format_error([] { numbers::parse("7\xe4", 10, typeid(unsigned)); }),
              "invalid character \\xe4 in \"unsigned int\" number \"7\xe4\" at position 2");
    EXPECT_EQ(to_grouped_string(uint32_t(1234567), 0, ' '), "1'234'567");
    testing_support::restore_c_locale();
}
