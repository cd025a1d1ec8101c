#pragma once
// Fixed-width decimal fields of the time texts.

#include <cstdint>

namespace runtime::detail {

// Writes the last `width` decimal digits of |value|, zero-padded, and returns
// the position after them. Negative fields (of negative tick counts) thus
// still print as digits.
inline char* put_digits(char* out, int64_t value, int width)
{
    uint64_t v = value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return out + width;
}

}  // namespace runtime::detail
