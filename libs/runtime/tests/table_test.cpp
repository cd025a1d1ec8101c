#include "runtime/text/table.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "runtime/platform/memory_map.hpp"

using runtime::table_t;

namespace {

std::vector<std::string> render(const table_t& t, const table_t::row_t& header, const std::vector<int>& align,
                                unsigned options)
{
    std::vector<std::string> lines;
    t.render([&](const std::string& l) {
        lines.push_back(l);
        return true;
    }, header, align, options);
    return lines;
}

table_t::row_t make_header(std::initializer_list<const char*> cells)
{
    table_t::row_t h;
    for (const char* c : cells)
        h.add(c);
    return h;
}

}  // namespace

TEST(Table, NumbersFollowTheRowFlags)
{
    table_t t;
    auto& r = t.add_row();
    r.add(uint64_t{1234567});
    r.set_flags(table_t::grouped).add(uint64_t{1234567}).add(int64_t{-1234567});
    r.set_flags(table_t::hex).add(uint64_t{0x1ab});
    r.set_flags(table_t::hex | table_t::hex_prefix).add(uint64_t{0x1ab});
    r.set_flags(table_t::hex | table_t::hex_prefix | table_t::grouped).add(uint64_t{0x1234567});
    r.update_flags(3, 0).add(uint64_t{0});
    r.add("x").add('y').add_empty().add(runtime::lstr_t("v"));
    EXPECT_EQ(r.cells, (std::vector<std::string>{"1234567", "1'234'567", "-1'234'567", "1ab", "0x1ab",
                                                 "0x1:23:45:67", "0", "xy", "", "v"}));
    r.or_flags(table_t::hex).clear_flags(table_t::grouped);
    EXPECT_EQ(r.flags, table_t::hex | table_t::hex_prefix);
}

TEST(Table, RenderAlignmentAndLines)
{
    table_t t;
    t.add_row().add("a").add("1").add("tail");
    t.add_row().add("bbbb").add("22").add("t");
    t.add_row();  // a row without cells is a dashed line
    t.add_row().add("c").add("333").add("zz");
    const auto header = make_header({"NAME", "N", "X"});
    EXPECT_EQ(render(t, header, {table_t::left, table_t::right}, table_t::column_space | table_t::line_under_header),
              (std::vector<std::string>{"NAME  N   X", "---- --- ----", "a      1 tail", "bbbb  22 t",
                                        "---- --- ----", "c    333 zz"}));
    EXPECT_EQ(render(t, header, {table_t::centre}, table_t::no_header | table_t::line_at_start | table_t::line_at_end |
                                                       table_t::line_before_last),
              (std::vector<std::string>{"-----------", " a  1  tail", "bbbb22 t", "-----------", "-----------",
                                        " c  333zz", "-----------"}));
    // The first row held back and printed last after a dashed line.
    const auto moved = render(t, header, {}, table_t::no_header | table_t::first_row_last | table_t::column_space);
    ASSERT_EQ(moved.size(), 5u);
    EXPECT_EQ(moved[3], "---- --- ----");
    EXPECT_EQ(moved[4], "a    1   tail");

    size_t seen = 0;
    t.render([&](const std::string&) { return ++seen < 2; }, header, {}, 0);
    EXPECT_EQ(seen, 2u);
    EXPECT_TRUE(render(table_t(), header, {}, 0).empty());
}

TEST(Table, SortReverseAndBlank)
{
    table_t t;
    for (auto [a, b] : {std::pair{"b", "2"}, {"a", "9"}, {"b", "1"}, {"a", "3"}})
        t.add_row().add(a).add(b);
    t.sort(0, 1);
    std::string order;
    for (const auto& r : t.rows)
        order += r.cells[0] + r.cells[1] + " ";
    EXPECT_EQ(order, "a3 a9 b1 b2 ");
    t.blank_repeats(0);
    EXPECT_EQ(t.rows[1].cells[0], "");
    EXPECT_EQ(t.rows[2].cells[0], "b");
    EXPECT_EQ(t.rows[3].cells[0], "");
    t.reverse();
    EXPECT_EQ(t.rows[0].cells[1], "2");
}

TEST(Table, MemoryMapMatchesProcMaps)
{
    int on_stack = 0;
    const auto here = reinterpret_cast<uint64_t>(&on_stack);
    const auto code = reinterpret_cast<uint64_t>(&render);
    const auto entries = runtime::platform::read_memory_map();
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    bool stack = false, text = false;
    for (const auto& e : entries) {
        EXPECT_LT(e.start, e.end);
        if (e.start <= here && here < e.end)
            stack = e.path == "[stack]" && e.grows_down && e.writable && e.kind == runtime::platform::map_kind_t::deflt &&
                    e.resident_pages > 0;
        if (e.start <= code && code < e.end)
            text = e.path == self && e.executable && !e.writable && e.kind == runtime::platform::map_kind_t::vnode;
    }
    EXPECT_TRUE(stack);
    EXPECT_TRUE(text);
    EXPECT_STREQ(runtime::platform::map_kind_text(runtime::platform::map_kind_t::vnode), "vn");
    EXPECT_STREQ(runtime::platform::map_kind_text(static_cast<runtime::platform::map_kind_t>(9)), "??");
    runtime::print_map();  // TRACE3: silent under the default level
}
