#pragma once
// The table of ZRVCSD_ switches read once by the start-up, in the order read,
// with their defaults and bounds. Units that own a switch read it through
// read_flag / read_number, so that its default and bounds live only here;
// switches of libraries above the runtime are kept here until read by them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/detail/startup_link.hpp"

namespace runtime::switches {

enum kind_t { k_flag, k_number, k_text, k_cpus };

struct row_t {
    const char* name;
    kind_t kind;
    uint64_t fallback;  // numbers; texts: 0
    uint64_t min;       // 0: none
    uint64_t max;       // applied by the reader
    uint64_t then_max;  // applied after the reader (UINT64_MAX: none)
};

// The rows in reading order.
const row_t* table(size_t& count);
const row_t& row(const char* name);  // unknown names raise BUG_exception

// The environment now, under the row's default and bounds.
bool read_flag(const char* name);
uint64_t read_number(const char* name);

// Reads every row into the values below (start-up step).
void read_all();
// Values as read by read_all.
bool flag(const char* name);
uint64_t number(const char* name);
// Null when the text switch was unset.
const char* text(const char* name);

}  // namespace runtime::switches
