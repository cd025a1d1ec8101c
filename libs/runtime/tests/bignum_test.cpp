#include "runtime/crypto/bignum.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "runtime/errors/exceptions.hpp"

using namespace runtime::big;
using exceptions_namespace::bignum_exception;

namespace {

std::string dumped(const number& n, size_t size = 64)
{
    char buffer[64];
    n.dump(buffer, size);
    return buffer;
}

std::string dec(const number& n)
{
    std::string out;
    append_dec(n, out);
    return out;
}

number two_pow(int bits)
{
    number n(1ul);
    BN_lshift(n.get(), n.get(), bits);
    return n;
}

// The operation name of a raised bignum_exception, "" when nothing was raised.
std::string failed_operation(const std::function<void()>& f)
{
    try {
        f();
    } catch (const bignum_exception::shell& e) {
        const std::string text = e.what();
        const std::string head = "unable to complete '";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_NE(text.find("' operation because of "), std::string::npos) << text;
        return text.substr(head.size(), text.find('\'', head.size()) - head.size());
    }
    return "";
}

const std::string max_dec = "340282366920938463463374607431768211455";  // 2^128 - 1

}  // namespace

TEST(BigNumber, MaxIsTwoPow128MinusOne)
{
    EXPECT_EQ(dec(max_number), max_dec);
    EXPECT_EQ(hex32(max_number, true, true), "0x" + std::string(32, 'f'));
    EXPECT_EQ(dumped(max_number), std::string(32, 'f'));
}

TEST(BigNumber, ModularArithmeticTable)
{
    const number below_max = max_number - 1ul;  // 2^128 - 2
    struct row { const char* what; std::function<number()> op; std::string expected; };
    const row rows[] = {
        {"(max-1) += 1 wraps", [&] { number x(below_max); x += number(1ul); return x; }, "0"},
        {"++(max-1) keeps max", [&] { number x(below_max); ++x; return x; }, max_dec},
        {"max += 1 word normalises", [&] { number x(max_number); x += 1ul; return x; }, "1"},
        {"0 - 1 mod max", [&] { number x; x -= number(1ul); return x; }, "340282366920938463463374607431768211454"},
        {"max * 2", [&] { return max_number * number(2ul); }, "0"},
        {"2^127 << 1", [&] { return two_pow(127) << 1; }, "1"},
        {"2^64 * 2^64", [&] { number r; mul(r, two_pow(64), two_pow(64)); return r; }, "1"},
        {"2^130 mod max", [&] { number r; exp(r, number(2ul), number(130ul)); return r; }, "4"},
        {"123 mod_word 10", [&] { number x(123ul); x.mod_word(10); return x; }, "3"},
        {"123 div_word 10", [&] { number x(123ul); x.div_word(10); return x; }, "12"},
        {"123 % 10 word", [&] { return number(123ul) % 10ul; }, "3"},
        {"quotient not reduced", [&] { number r; div(r, two_pow(200), two_pow(8)); return r; }, dec(two_pow(192))},
        {"remainder", [&] { number r; rem(r, number(1000ul), number(7ul)); return r; }, "6"},
        {"mul_word", [&] { number x(7ul); x.mul_word(6); return x; }, "42"},
        {"rshift", [&] { return two_pow(100) >> 99; }, "2"},
        {"negation", [&] { return -number(5ul); }, "-5"},
    };
    for (const row& r : rows)
        EXPECT_EQ(dec(r.op()), r.expected) << r.what;
}

TEST(BigNumber, FailuresNameTheirOperation)
{
    EXPECT_EQ(failed_operation([] { number x; --x; }), "normalize");
    EXPECT_EQ(failed_operation([] { number x(3ul); x -= 5ul; }), "normalize");
    EXPECT_EQ(failed_operation([] { number x(3ul); x /= number(); }), "div");
    EXPECT_EQ(failed_operation([] { number x(3ul); x %= number(); }), "rem");
    EXPECT_EQ(failed_operation([] { number x(3ul); x.div_word(0); }), "div_word");
    EXPECT_EQ(failed_operation([] { number x(3ul); x.mod_word(0); }), "mod_word");
    // A negative value whose magnitude exceeds max is reduced and stays negative.
    number big = -(two_pow(130));
    big.normalize();
    EXPECT_EQ(dec(big), "-4");
}

TEST(BigNumber, WordViewsAreThirtyTwoBit)
{
    EXPECT_EQ(dumped(two_pow(32)), "0000000000000001");
    EXPECT_EQ(dumped(number()), "0");
    EXPECT_EQ(dumped(two_pow(32), 5), "0000");
    EXPECT_EQ(dumped(number(0x1234ul)), "00001234");
    EXPECT_EQ(dumped(~number(1ul)), "fffffffe");
    EXPECT_EQ((~number(1ul)).low_word(), 0xFFFFFFFEu);
    EXPECT_EQ(two_pow(32).low_word(), 0u);
    EXPECT_EQ((two_pow(32) + 7ul).low_word(), 7u);

    number one_word(0xF0ul);
    one_word ^= two_pow(64) + 0x0Ful;  // three words
    EXPECT_EQ(dumped(one_word), "000000ff0000000000000001");
    number three(two_pow(64) + 0xFFul);
    three &= number(0x0Ful);
    EXPECT_EQ(dumped(three), "0000000f");  // zero top words are not kept
    number left(1ul);
    left |= number(6ul);
    EXPECT_EQ(dec(left), "7");
}

TEST(BigNumber, ValueSemanticsAndComparisons)
{
    number a(5ul);
    a = a;
    EXPECT_EQ(dec(a), "5");
    number b(a);
    ++b;
    EXPECT_TRUE(a < b && a <= b && b > a && b >= a && a != b);
    EXPECT_TRUE(a == 5ul && a != 6ul);
    EXPECT_TRUE(less_than(-a, -4) && !less_than(a, 5) && less_than(a, 6));
    a.swap(b);
    EXPECT_EQ(dec(a), "6");
    number moved(std::move(a));
    EXPECT_EQ(dec(moved), "6");
    EXPECT_TRUE(number().is_zero());
    EXPECT_EQ(number(9ul).set_word(4), 4ul);

    char buffer[64];
    char* p = buffer;
    format_dec(number(12345ul), p);
    EXPECT_EQ(p - buffer, 5);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(hex32(number(0xABCul), false, false), std::string(29, '0') + "ABC");
}
