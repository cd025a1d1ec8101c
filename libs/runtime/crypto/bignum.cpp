#include "runtime/crypto/bignum.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/errors/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/crypto/ssl-utils.hpp"

using exceptions_namespace::bignum_exception;

namespace runtime::big {
namespace {

[[noreturn]] void fail(const char* operation)
{
    bignum_exception::raise("unable to complete '%s' operation because of %s", operation, ssl::errors_text().c_str());
}

void check(int result, const char* operation)
{
    if (result == 0)
        fail(operation);
}

BIGNUM* new_bn()
{
    BIGNUM* bn = BN_new();
    if (!bn)
        bignum_exception::raise("no enough memory for number");
    return bn;
}

struct ctx_deleter_t {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter_t>;

ctx_ptr make_ctx()
{
    ctx_ptr ctx(BN_CTX_new());
    if (!ctx)
        bignum_exception::raise("no enough memory for number context");
    return ctx;
}

using words_t = std::vector<uint32_t>;

// The magnitude as 32-bit words, least significant first; none for zero.
words_t words_of(const BIGNUM* bn)
{
    const int bytes = BN_num_bytes(bn);
    words_t words((static_cast<size_t>(bytes) + 3) / 4);
    if (!words.empty()) {
        std::vector<unsigned char> le(words.size() * 4);
        BN_bn2lebinpad(bn, le.data(), static_cast<int>(le.size()));
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = uint32_t(le[4 * i]) | uint32_t(le[4 * i + 1]) << 8 | uint32_t(le[4 * i + 2]) << 16 |
                       uint32_t(le[4 * i + 3]) << 24;
    }
    return words;
}

// Sets the magnitude from 32-bit words, keeping `negative` as the sign.
void set_words(BIGNUM* bn, const words_t& words, bool negative, const char* operation)
{
    std::vector<unsigned char> le(words.size() * 4);
    for (size_t i = 0; i < words.size(); ++i)
        for (int b = 0; b < 4; ++b)
            le[4 * i + b] = static_cast<unsigned char>(words[i] >> (8 * b));
    if (!BN_lebin2bn(le.data(), static_cast<int>(le.size()), bn))
        fail(operation);
    BN_set_negative(bn, negative && !BN_is_zero(bn));
}

template <class Op>
void combine_words(BIGNUM* x, const BIGNUM* y, Op op)
{
    const words_t left = words_of(x);
    const words_t right = words_of(y);
    // The longer operand holds the result (and lends it its sign).
    const bool right_longer = right.size() > left.size();
    words_t result = right_longer ? right : left;
    const words_t& other = right_longer ? left : right;
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = right_longer ? op(i < other.size() ? other[i] : 0u, result[i])
                                 : op(result[i], i < other.size() ? other[i] : 0u);
    set_words(x, result, BN_is_negative(right_longer ? y : x), "copy");
}

using mod_op = int (*)(BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*);

void modular(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, mod_op op, const char* operation)
{
    ctx_ptr ctx = make_ctx();
    check(op(r, a, b, max_number.get(), ctx.get()), operation);
}

}  // namespace

number::number() : bn_(new_bn())
{
    BN_zero(bn_);
}

number::number(unsigned long w) : bn_(new_bn())
{
    if (!BN_set_word(bn_, w)) {
        BN_free(bn_);
        fail("set_word");
    }
}

number::number(const number& other) : bn_(new_bn())
{
    if (!BN_copy(bn_, other.bn_)) {
        BN_free(bn_);
        fail("copy");
    }
}

number& number::operator=(const number& other)
{
    if (this != &other)
        check(BN_copy(bn_, other.bn_) != nullptr, "copy");
    return *this;
}

number& number::operator=(number&& other) noexcept
{
    if (this != &other) {
        BN_free(bn_);
        bn_ = other.bn_;
        other.bn_ = nullptr;
    }
    return *this;
}

number::~number() { BN_free(bn_); }

number& number::set_word(unsigned long w)
{
    check(BN_set_word(bn_, w), "set_word");
    return *this;
}

void number::swap(number& other) noexcept { std::swap(bn_, other.bn_); }

uint32_t number::low_word() const
{
    const words_t words = words_of(bn_);
    return words.empty() ? 0 : words[0];
}

bool number::is_zero() const { return BN_is_zero(bn_); }

void number::dump(char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return;
    std::string text;
    const words_t words = words_of(bn_);
    if (words.empty())
        text.push_back('0');
    for (uint32_t w : words) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", w);
        text += hex;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

number& number::normalize()
{
    if (!BN_is_negative(bn_)) {
        if (BN_cmp(bn_, max_number.get()) > 0) {
            ctx_ptr ctx = make_ctx();
            check(BN_mod(bn_, bn_, max_number.get(), ctx.get()), "normalize");
        }
        return *this;
    }
    if (BN_ucmp(bn_, max_number.get()) <= 0)
        fail("normalize");
    ctx_ptr ctx = make_ctx();
    BN_set_negative(bn_, 0);
    const int ok = BN_mod(bn_, bn_, max_number.get(), ctx.get());
    BN_set_negative(bn_, 1);
    check(ok, "normalize");
    return *this;
}

number& number::operator++() { return *this += 1ul; }
number& number::operator--() { return *this -= 1ul; }

number& number::operator+=(unsigned long w)
{
    check(BN_add_word(bn_, w), "add_word");
    return normalize();
}

number& number::operator-=(unsigned long w)
{
    check(BN_sub_word(bn_, w), "sub_word");
    return normalize();
}

number& number::mul_word(unsigned long w)
{
    check(BN_mul_word(bn_, w), "mul_word");
    return normalize();
}

number& number::div_word(unsigned long w)
{
    if (BN_div_word(bn_, w) == static_cast<BN_ULONG>(-1))
        fail("div_word");
    return *this;
}

number& number::mod_word(unsigned long w)
{
    const BN_ULONG r = BN_mod_word(bn_, w);
    if (r == static_cast<BN_ULONG>(-1))
        fail("mod_word");
    return set_word(r);
}

number& number::operator>>=(int n)
{
    check(BN_rshift(bn_, bn_, n), "rshift");
    return *this;
}

number& number::operator+=(const number& y)
{
    modular(bn_, bn_, y.bn_, BN_mod_add, "add");
    return *this;
}

number& number::operator-=(const number& y)
{
    modular(bn_, bn_, y.bn_, BN_mod_sub, "sub");
    return *this;
}

number& number::operator*=(const number& y)
{
    modular(bn_, bn_, y.bn_, BN_mod_mul, "mul");
    return *this;
}

number& number::operator/=(const number& y)
{
    ctx_ptr ctx = make_ctx();
    check(BN_div(bn_, nullptr, bn_, y.bn_, ctx.get()), "div");
    return *this;
}

number& number::operator%=(const number& y)
{
    ctx_ptr ctx = make_ctx();
    check(BN_div(nullptr, bn_, bn_, y.bn_, ctx.get()), "rem");
    return *this;
}

number& number::operator<<=(int n)
{
    ctx_ptr ctx = make_ctx();
    check(BN_mod_lshift(bn_, bn_, n, max_number.get(), ctx.get()), "lshift");
    return *this;
}

number& number::operator^=(const number& y)
{
    combine_words(bn_, y.bn_, [](uint32_t a, uint32_t b) { return a ^ b; });
    return *this;
}

number& number::operator|=(const number& y)
{
    combine_words(bn_, y.bn_, [](uint32_t a, uint32_t b) { return a | b; });
    return *this;
}

number& number::operator&=(const number& y)
{
    combine_words(bn_, y.bn_, [](uint32_t a, uint32_t b) { return a & b; });
    return *this;
}

number number::operator-() const
{
    number r(*this);
    BN_set_negative(r.bn_, !BN_is_negative(bn_));
    return r;
}

number number::operator~() const
{
    words_t words = words_of(bn_);
    for (uint32_t& w : words)
        w = ~w;
    number r;
    set_words(r.bn_, words, BN_is_negative(bn_), "copy");
    return r;
}

number make_max()
{
    number m(0xFFFFFFFFul);
    for (int i = 0; i < 3; ++i) {
        check(BN_lshift(m.get(), m.get(), 32), "lshift");
        check(BN_add_word(m.get(), 0xFFFFFFFFul), "add_word");
    }
    return m;
}

constinit runtime::static_slot_t<number> max_number_slot;
constinit const number& max_number = *max_number_slot;

bool operator<(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) < 0; }
bool operator<=(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) <= 0; }
bool operator>(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) > 0; }
bool operator>=(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) >= 0; }
bool operator==(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) == 0; }
bool operator!=(const number& a, const number& b) { return BN_cmp(a.get(), b.get()) != 0; }
bool operator==(const number& a, unsigned long w) { return BN_is_word(a.get(), w); }
bool operator!=(const number& a, unsigned long w) { return !BN_is_word(a.get(), w); }

bool less_than(const number& a, long w)
{
    number b(w < 0 ? 0ul - static_cast<unsigned long>(w) : static_cast<unsigned long>(w));
    BN_set_negative(b.get(), w < 0);
    return a < b;
}

void add(number& r, const number& a, const number& b) { modular(r.get(), a.get(), b.get(), BN_mod_add, "add"); }
void sub(number& r, const number& a, const number& b) { modular(r.get(), a.get(), b.get(), BN_mod_sub, "sub"); }
void mul(number& r, const number& a, const number& b) { modular(r.get(), a.get(), b.get(), BN_mod_mul, "mul"); }
void exp(number& r, const number& a, const number& p) { modular(r.get(), a.get(), p.get(), BN_mod_exp, "exp"); }

void div(number& r, const number& a, const number& b)
{
    ctx_ptr ctx = make_ctx();
    check(BN_div(r.get(), nullptr, a.get(), b.get(), ctx.get()), "div");
}

void rem(number& r, const number& a, const number& b)
{
    ctx_ptr ctx = make_ctx();
    check(BN_div(nullptr, r.get(), a.get(), b.get(), ctx.get()), "rem");
}

number operator>>(const number& a, int n)
{
    number r(a);
    return std::move(r >>= n);
}

number operator<<(const number& a, int n)
{
    number r(a);
    return std::move(r <<= n);
}

number operator-(const number& a, const number& b)
{
    number r(a);
    return std::move(r -= b);
}

number operator*(const number& a, const number& b)
{
    number r(a);
    return std::move(r *= b);
}

number operator/(const number& a, const number& b)
{
    number r(a);
    return std::move(r /= b);
}

number operator+(const number& a, unsigned long w)
{
    number r(a);
    return std::move(r += w);
}

number operator-(const number& a, unsigned long w)
{
    number r(a);
    return std::move(r -= w);
}

number operator*(const number& a, unsigned long w)
{
    number r(a);
    return std::move(r.mul_word(w));
}

number operator%(const number& a, unsigned long w)
{
    number r(a);
    return std::move(r.mod_word(w));
}

void append_dec(const number& a, std::string& out)
{
    char* text = BN_bn2dec(a.get());
    if (!text)
        bignum_exception::raise("no enough memory for number");
    out += text;
    ssl::openssl_free(text);
}

void format_dec(const number& a, char*& out)
{
    std::string text;
    append_dec(a, text);
    std::memcpy(out, text.c_str(), text.size() + 1);
    out += text.size();
}

std::string hex32(const number& a, bool lower, bool prefix)
{
    words_t words = words_of(a.get());
    words.resize(4, 0);
    std::string out = prefix ? "0x" : "";
    for (int i = 3; i >= 0; --i)
        out += runtime::format(lower ? "%08x" : "%08X", words[i]);
    return out;
}

}  // namespace runtime::big
