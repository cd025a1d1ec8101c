#pragma once
// runtime::big::number: an integer wider than a machine word over the crypto
// library's BIGNUM. Sums, differences, products, left shifts and powers are
// reduced modulo max_number = 2^128 - 1, and the word operations normalise
// into that range, so the class acts as a 128-bit unsigned integer that wraps
// modulo 2^128 - 1. Word views (low_word, dump, ~, bitwise operators) use
// 32-bit words of the magnitude, least significant first. Failures raise
// bignum_exception "unable to complete '<operation>' operation because of ...".

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/bn.h>

#include "runtime/start/static_slot.hpp"

namespace runtime::big {

class number {
public:
    number();
    number(unsigned long w);
    number(const number& other);
    number(number&& other) noexcept : bn_(other.bn_) { other.bn_ = nullptr; }
    number& operator=(const number& other);
    number& operator=(number&& other) noexcept;
    ~number();

    number& set_word(unsigned long w);
    void swap(number& other) noexcept;
    uint32_t low_word() const;
    bool is_zero() const;
    // 32-bit words from least to most significant, 8 lower-case hex digits
    // each, "0" for zero; at most size - 1 characters and a NUL.
    void dump(char* buffer, size_t size) const;

    // Brings the value into [0, max]; a negative value whose magnitude is at
    // most max fails with "normalize".
    number& normalize();

    number& operator++();
    number& operator--();
    number& operator+=(unsigned long w);
    number& operator-=(unsigned long w);
    number& mul_word(unsigned long w);
    number& div_word(unsigned long w);  // remainder dropped
    number& mod_word(unsigned long w);  // value = remainder
    number& operator>>=(int n);

    number& operator+=(const number& y);  // mod max
    number& operator-=(const number& y);  // mod max
    number& operator*=(const number& y);  // mod max
    number& operator/=(const number& y);
    number& operator%=(const number& y);
    number& operator<<=(int n);  // mod max
    number& operator^=(const number& y);
    number& operator|=(const number& y);
    number& operator&=(const number& y);

    number operator-() const;  // sign flipped
    number operator~() const;  // each of its own 32-bit words complemented

    BIGNUM* get() { return bn_; }
    const BIGNUM* get() const { return bn_; }

private:
    BIGNUM* bn_;
};

// 2^128 - 1, built by the start-up into its slot.
number make_max();
extern runtime::static_slot_t<number> max_number_slot;
extern const number& max_number;

bool operator<(const number& a, const number& b);
bool operator<=(const number& a, const number& b);
bool operator>(const number& a, const number& b);
bool operator>=(const number& a, const number& b);
bool operator==(const number& a, const number& b);
bool operator!=(const number& a, const number& b);
bool operator==(const number& a, unsigned long w);
bool operator!=(const number& a, unsigned long w);
bool less_than(const number& a, long w);

void add(number& r, const number& a, const number& b);  // mod max
void sub(number& r, const number& a, const number& b);  // mod max
void mul(number& r, const number& a, const number& b);  // mod max
void div(number& r, const number& a, const number& b);
void rem(number& r, const number& a, const number& b);
void exp(number& r, const number& a, const number& p);  // a^p mod max

number operator>>(const number& a, int n);
number operator<<(const number& a, int n);  // mod max
number operator-(const number& a, const number& b);  // mod max
number operator*(const number& a, const number& b);  // mod max
number operator/(const number& a, const number& b);
number operator+(const number& a, unsigned long w);
number operator-(const number& a, unsigned long w);
number operator*(const number& a, unsigned long w);
number operator%(const number& a, unsigned long w);

// '-' for a negative value, then the decimal digits.
void append_dec(const number& a, std::string& out);
// The same text written at `out` (room for 47 bytes), which is advanced past
// it; a NUL follows.
void format_dec(const number& a, char*& out);
// Exactly 32 hex digits of the low 128 bits of the magnitude.
std::string hex32(const number& a, bool lower, bool prefix);

}  // namespace runtime::big
