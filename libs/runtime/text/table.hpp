#pragma once
// runtime::table_t: rows of text cells rendered as aligned columns.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace runtime {

class table_t {
public:
    // Row flags: the low two bits select the base of numbers added to the row
    // (2 hexadecimal, other values decimal); 4 prefixes hexadecimal with "0x";
    // 8 groups digits (decimal in threes with "'", hexadecimal in pairs with ":").
    enum : uint32_t { new_row = 1, hex = 2, hex_prefix = 4, grouped = 8 };

    struct row_t {
        std::vector<std::string> cells;
        uint32_t flags = new_row;

        row_t& set_flags(uint32_t f) { flags = f; return *this; }
        row_t& or_flags(uint32_t f) { flags |= f; return *this; }
        row_t& update_flags(uint32_t mask, uint32_t value) { flags = (flags & ~mask) | (value & mask); return *this; }
        row_t& clear_flags(uint32_t f) { flags &= ~f; return *this; }

        row_t& add(const char* text) { cells.emplace_back(text ? text : ""); return *this; }
        row_t& add(const std::string& text) { cells.push_back(text); return *this; }
        row_t& add(const lstr_t& text) { cells.push_back(text.to_string()); return *this; }
        // Appends one character to the last cell (a new cell when there is none).
        row_t& add(char c);
        row_t& add(uint64_t value);
        row_t& add(int64_t value);
        row_t& add_empty() { cells.emplace_back(); return *this; }
    };

    // Column alignment: 2 right, other non-zero centred, 0 (or none) left.
    enum : int { left = 0, centre = 1, right = 2 };
    // Render options.
    enum : unsigned {
        line_before_last = 1,
        first_row_last = 2,
        line_at_end = 4,
        column_space = 8,
        line_under_header = 16,
        line_at_start = 32,
        no_header = 64,
    };

    row_t& add_row();
    // By the cells of `column` as strings, then `second` (when >= 0) on equality.
    void sort(size_t column, int second = -1);
    void reverse();
    // Clears a cell equal to the same column's cell in the previous row that kept its value.
    void blank_repeats(size_t column);

    // Each finished line goes to `sink`; a false answer stops the rendering.
    void render(const std::function<bool(const std::string&)>& sink, const row_t& header,
                const std::vector<int>& align, unsigned options) const;

    std::vector<row_t> rows;
};

// Logs the process's memory map at TRACE3 under "Process".
void print_map();

}  // namespace runtime
