#pragma once
// Interim: the environment-switch readers used by the file, compression and
// regular-expression units, until the environment unit of the runtime lands.

#include <cstdint>

namespace runtime::env {

// True when the variable exists (any value, even empty).
bool defined(const char* name);

// The variable as an unsigned number (K, M, G suffixes; 0x and 0 radix
// prefixes); `fallback` when unset or malformed. When `min` is not 0 and the
// value is not above it the result is `min`; otherwise at most `max`.
uint64_t value(const char* name, uint64_t fallback, uint64_t min, uint64_t max);

}  // namespace runtime::env
