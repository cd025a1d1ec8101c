#include "runtime/archive/zrvar_number.hpp"

namespace runtime::zrvar {

size_t encode_number(uint64_t value, uint8_t* buffer)
{
    if (value <= 127) {
        buffer[0] = static_cast<uint8_t>(value);
        return 1;
    }
    size_t count = 0;
    for (int i = 0; i < 10; ++i) {
        // Group i: bit 63 alone for i = 0, then bits 62-56, ..., 6-0.
        const unsigned shift = i == 0 ? 63 : 63 - 7 * i;
        const uint8_t group = static_cast<uint8_t>((value >> shift) & (i == 0 ? 1 : 0x7f));
        if (count == 0 && group == 0)
            continue;
        buffer[count++] = static_cast<uint8_t>(i == 9 ? group : group | 0x80);
    }
    return count;
}

size_t decode_number(uint64_t& value, const uint8_t* data, size_t length)
{
    value = 0;
    for (size_t i = 0; i < length && i < max_number_size; ++i) {
        if (value >> 57)
            return 0;  // another 7 bits would not fit
        value = value << 7 | (data[i] & 0x7f);
        if (!(data[i] & 0x80))
            return i + 1;
    }
    return 0;
}

}  // namespace runtime::zrvar
