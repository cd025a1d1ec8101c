#pragma once
// The archive number coding: an unsigned 64-bit value as 1 to 10 bytes, most
// significant 7-bit group first, every byte but the last with bit 7 set.
// Values up to 127 are one byte; larger ones are cut into the top bit and nine
// 7-bit groups, leading zero groups left out (128 is 81 00).

#include <cstddef>
#include <cstdint>

namespace runtime::zrvar {

constexpr size_t max_number_size = 10;

// Writes the coding of `value` into `buffer` (room for max_number_size bytes)
// and returns the count of bytes written.
size_t encode_number(uint64_t value, uint8_t* buffer);

// Reads one number from `data` and returns the count of bytes consumed, or 0
// (value unspecified) when the data is empty, ends before the number's last
// byte, or holds a number wider than 64 bits.
size_t decode_number(uint64_t& value, const uint8_t* data, size_t length);

}  // namespace runtime::zrvar
