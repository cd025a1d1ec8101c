#include "runtime/text/table.hpp"

#include <algorithm>

#include "runtime/errors/errno_guard.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/platform/memory_map.hpp"

namespace runtime {

namespace {

std::string group_digits(const std::string& digits, size_t every, char separator)
{
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % every == 0)
            out.push_back(separator);
        out.push_back(digits[i]);
    }
    return out;
}

std::string number_text(uint64_t magnitude, bool negative, uint32_t flags)
{
    const bool hex = (flags & 3) == table_t::hex;
    std::string digits;
    const unsigned base = hex ? 16 : 10;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
        magnitude /= base;
    } while (magnitude);
    if (flags & table_t::grouped)
        digits = hex ? group_digits(digits, 2, ':') : group_digits(digits, 3, '\'');
    if (hex && (flags & table_t::hex_prefix))
        digits.insert(0, "0x");
    if (negative)
        digits.insert(digits.begin(), '-');
    return digits;
}

void pad(std::string& line, const std::string& cell, size_t width, int align, bool last)
{
    const size_t filler = width > cell.size() ? width - cell.size() : 0;
    size_t before = 0;
    if (align == table_t::right)
        before = filler;
    else if (align != table_t::left)
        before = filler / 2;
    line.append(before, ' ');
    line += cell;
    if (!last)
        line.append(filler - before, ' ');
}

}  // namespace

table_t::row_t& table_t::row_t::add(char c)
{
    if (cells.empty())
        cells.emplace_back();
    cells.back().push_back(c);
    return *this;
}

table_t::row_t& table_t::row_t::add(uint64_t value)
{
    cells.push_back(number_text(value, false, flags));
    return *this;
}

table_t::row_t& table_t::row_t::add(int64_t value)
{
    const bool hex = (flags & 3) == table_t::hex;
    if (hex || value >= 0)
        cells.push_back(number_text(static_cast<uint64_t>(value), false, flags));
    else
        cells.push_back(number_text(~static_cast<uint64_t>(value) + 1, true, flags));
    return *this;
}

table_t::row_t& table_t::add_row()
{
    rows.emplace_back();
    return rows.back();
}

void table_t::sort(size_t column, int second)
{
    const auto cell = [](const row_t& r, size_t c) -> const std::string& {
        static const std::string none;
        return c < r.cells.size() ? r.cells[c] : none;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const row_t& a, const row_t& b) {
        const int first = cell(a, column).compare(cell(b, column));
        if (first != 0 || second < 0)
            return first < 0;
        return cell(a, static_cast<size_t>(second)) < cell(b, static_cast<size_t>(second));
    });
}

void table_t::reverse() { std::reverse(rows.begin(), rows.end()); }

void table_t::blank_repeats(size_t column)
{
    const std::string* kept = nullptr;
    for (auto& r : rows) {
        if (column >= r.cells.size())
            continue;
        if (kept && r.cells[column] == *kept)
            r.cells[column].clear();
        else
            kept = &r.cells[column];
    }
}

void table_t::render(const std::function<bool(const std::string&)>& sink, const row_t& header,
                     const std::vector<int>& align, unsigned options) const
{
    if (rows.empty())
        return;
    const bool with_header = !(options & no_header);
    std::vector<size_t> widths;
    const auto measure = [&](const row_t& r) {
        if (widths.size() < r.cells.size())
            widths.resize(r.cells.size(), 0);
        for (size_t i = 0; i < r.cells.size(); ++i)
            widths[i] = std::max(widths[i], r.cells[i].size());
    };
    if (with_header)
        measure(header);
    for (const auto& r : rows)
        measure(r);
    const std::string separator = (options & column_space) ? " " : "";

    std::string dashes;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i)
            dashes += separator;
        dashes.append(widths[i], '-');
    }
    const auto line_of = [&](const row_t& r, bool is_header) {
        if (r.cells.empty())
            return dashes;
        std::string line;
        for (size_t i = 0; i < r.cells.size(); ++i) {
            if (i)
                line += separator;
            const int a = is_header ? centre : (i < align.size() ? align[i] : left);
            pad(line, r.cells[i], widths[i], a, i + 1 == r.cells.size());
        }
        return line;
    };

    if ((options & line_at_start) && !sink(dashes))
        return;
    if (with_header) {
        if (!sink(line_of(header, true)))
            return;
        if ((options & line_under_header) && !sink(dashes))
            return;
    }
    const bool hold_first = (options & first_row_last) && rows.size() > 1;
    for (size_t i = hold_first ? 1 : 0; i < rows.size(); ++i) {
        if ((options & line_before_last) && rows.size() > 1 && i + 1 == rows.size() && !sink(dashes))
            return;
        if (!sink(line_of(rows[i], false)))
            return;
    }
    if (hold_first && (!sink(dashes) || !sink(line_of(rows[0], false))))
        return;
    if (options & line_at_end)
        sink(dashes);
}

void print_map()
{
    const std::vector<platform::map_entry_t> entries = platform::read_memory_map();
    if (entries.empty())
        return;
    errno_guard_t guard;
    const auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_TRACE3);
    if (!h)
        return;
    logging::message(h, "Current memory layout");
    table_t table;
    for (const auto& e : entries) {
        auto& row = table.add_row();
        row.set_flags(table_t::new_row | table_t::hex | table_t::hex_prefix);
        row.add(e.start).add(e.end);
        row.set_flags(table_t::new_row);
        std::string protection = "---";
        if (e.readable) protection[0] = 'r';
        if (e.writable) protection[1] = 'w';
        if (e.executable) protection[2] = 'x';
        row.add(protection).add(e.resident_pages).add(e.private_resident_pages).add(e.ref_count).add(e.shadow_count);
        std::string flags = "----";
        if (e.copy_on_write) flags[0] = 'C';
        if (e.needs_copy) flags[1] = 'N';
        if (e.super_page) flags[2] = 'S';
        if (e.grows_up) flags[3] = 'U';
        else if (e.grows_down) flags[3] = 'D';
        row.add(flags).add(platform::map_kind_text(e.kind)).add(e.path);
    }
    table_t::row_t header;
    for (const char* h_text : {"START", "END", "PRT", "RES", "PRES", "REF", "SHD", "FL", "TP"})
        header.add(h_text);
    const std::vector<int> align(9, table_t::right);
    table.render([&](const std::string& line) {
        logging::message(h, "%s", line.c_str());
        return true;
    }, header, align, table_t::column_space | table_t::line_under_header);
}

}  // namespace runtime
