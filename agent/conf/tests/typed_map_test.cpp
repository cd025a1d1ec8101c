#include "agent/conf/typed_map.hpp"

#include "conf_test_support.hpp"

namespace {

using namespace qe::conf;

enum class op_t { merge, overlay, subtract };

TEST(TypedMap, CombiningOperations)
{
    const struct {
        const char* name;
        op_t op;
        const char* source;
        const char* target;
        const char* expected;
        bool changed;  // merge only
    } cases[] = {
        {"equal value", op_t::merge, R"(option { key: "k" value { item: "a" item: "b" } })",
         R"(option { key: "k" value { item: "a" item: "b" } })", R"(option { key: "k" value { item: "a" item: "b" } })",
         false},
        {"one more item", op_t::merge, R"(option { key: "k" value { item: "a" item: "b" } })",
         R"(option { key: "k" value { item: "a" } })", R"(option { key: "k" value { item: "a" item: "b" } })", true},
        {"value over map", op_t::merge, R"(option { key: "k" value { item: "a" } })",
         R"(option { key: "k" map { option { key: "x" } } })", R"(option { key: "k" value { item: "a" } })", true},
        {"map over value", op_t::merge, R"(option { key: "k" map { option { key: "x" value { item: "1" } } } })",
         R"(option { key: "k" value { item: "a" } })",
         R"(option { key: "k" map { option { key: "x" value { item: "1" } } } })", true},
        {"maps merge recursively", op_t::merge,
         R"(option { key: "k" map { option { key: "x" value { item: "1" } } } })",
         R"(option { key: "k" map { option { key: "y" value { item: "2" } } option { key: "x" value { item: "1" } } } })",
         R"(option { key: "k" map { option { key: "y" value { item: "2" } } option { key: "x" value { item: "1" } } } })",
         false},
        {"no data removes a map", op_t::merge, R"(option { key: "k" })",
         R"(option { key: "k" map { option { key: "x" } } })", R"(option { key: "k" })", true},
        {"no data removes a value", op_t::merge, R"(option { key: "k" })", R"(option { key: "k" value { } })",
         R"(option { key: "k" })", true},
        {"no data adds an empty key", op_t::merge, R"(option { key: "k" })", R"(option { key: "o" })",
         R"(option { key: "o" } option { key: "k" })", false},
        {"first of two keys", op_t::merge, R"(option { key: "k" value { item: "n" } })",
         R"(option { key: "k" value { item: "1" } } option { key: "k" value { item: "2" } })",
         R"(option { key: "k" value { item: "n" } } option { key: "k" value { item: "2" } })", true},
        {"case matters", op_t::merge, R"(option { key: "K" value { item: "n" } })",
         R"(option { key: "k" value { item: "1" } })",
         R"(option { key: "k" value { item: "1" } } option { key: "K" value { item: "n" } })", true},
        {"overlay skips no data", op_t::overlay, R"(option { key: "k" } option { key: "z" })",
         R"(option { key: "k" value { item: "a" } })", R"(option { key: "k" value { item: "a" } })", false},
        {"overlay map over value", op_t::overlay,
         R"(option { key: "k" map { option { key: "x" value { item: "1" } } option { key: "y" } } })",
         R"(option { key: "k" value { item: "a" } })",
         R"(option { key: "k" map { option { key: "x" value { item: "1" } } } })", false},
        {"overlay keeps other map entries", op_t::overlay,
         R"(option { key: "k" map { option { key: "x" value { item: "1" } } } } option { key: "n" value { } })",
         R"(option { key: "k" map { option { key: "y" value { item: "2" } } option { key: "x" } } })",
         R"(option { key: "k" map { option { key: "y" value { item: "2" } } option { key: "x" value { item: "1" } } } }
            option { key: "n" value { } })",
         false},
        {"subtract a value", op_t::subtract, R"(option { key: "k" value { item: "other" } })",
         R"(option { key: "k" value { item: "a" } } option { key: "j" value { item: "b" } })",
         R"(option { key: "k" } option { key: "j" value { item: "b" } })", false},
        {"subtract a value from a map", op_t::subtract,
         R"(option { key: "k" value { item: "a" } } option { key: "m" })",
         R"(option { key: "k" map { option { key: "x" } } } option { key: "m" value { item: "b" } })",
         R"(option { key: "k" map { option { key: "x" } } } option { key: "m" value { item: "b" } })", false},
        {"subtract a map from a value", op_t::subtract,
         R"(option { key: "A" map { option { key: "B" value { item: "x" } } } })",
         R"(option { key: "A" value { item: "v" } })", R"(option { key: "A" map { } })", false},
        {"subtract recursively, missing keys ignored", op_t::subtract,
         R"(option { key: "A" map { option { key: "B" value { } } option { key: "C" value { } } } } option { key: "Z" value { } })",
         R"(option { key: "A" map { option { key: "B" value { item: "1" } } option { key: "D" value { item: "2" } } } })",
         R"(option { key: "A" map { option { key: "B" } option { key: "D" value { item: "2" } } } })", false},
    };
    for (const auto& c : cases) {
        const zv::LexMap source = lexmap(c.source);
        zv::LexMap target = lexmap(c.target);
        bool changed = false;
        switch (c.op) {
        case op_t::merge:
            changed = merge_map(source, target);
            break;
        case op_t::overlay:
            overlay_map(source, target);
            break;
        case op_t::subtract:
            subtract_map(source, target);
            break;
        }
        EXPECT_EQ(short_text(target), short_text(lexmap(c.expected))) << c.name;
        EXPECT_EQ(changed, c.changed) << c.name;
    }
}

TEST(TypedMap, Lookups)
{
    zv::LexMap map = lexmap(R"(
        option { key: "Key" map { option { key: "Inner" value { item: "m" } } } }
        option { key: "Key" value { item: "v" } }
        option { key: "A" value { item: "not a map" } }
        option { key: "A" map { option { key: "B" map { option { key: "C" value { item: "c" } } } } } }
        option { key: "E" })");

    EXPECT_EQ(find_option("Key", map), &map.option(0));
    EXPECT_EQ(find_option("E", map), &map.option(4));
    EXPECT_EQ(find_option("key", map), nullptr);
    EXPECT_EQ(find_submap("A", map), map.mutable_option(3)->mutable_map());
    EXPECT_EQ(find_submap("E", map), nullptr);

    zv::LexMap* b = map.mutable_option(3)->mutable_map()->mutable_option(0)->mutable_map();
    for (const char* path : {"A.B", "A..B", ".A.B.", "A.B."})
        EXPECT_EQ(find_map_at_path(path, map), b) << path;
    EXPECT_EQ(find_map_at_path("", map), &map);
    EXPECT_EQ(find_map_at_path("..", map), &map);
    EXPECT_EQ(find_map_at_path("A.X", map), nullptr);

    EXPECT_EQ(find_value_at_path("Key", map), map.mutable_option(1)->mutable_value());
    EXPECT_EQ(find_value_at_path("Key.Inner", map),
              map.mutable_option(0)->mutable_map()->mutable_option(0)->mutable_value());
    EXPECT_EQ(find_value_at_path("A.B.C", map), b->mutable_option(0)->mutable_value());
    for (const char* path : {"", ".", "E", "A.B", "Missing.C", "A.B.C.D"})
        EXPECT_EQ(find_value_at_path(path, map), nullptr) << path;

    EXPECT_EQ(&find_or_add_option("Key", map), &map.option(0));
    EXPECT_EQ(map.option_size(), 5);
    zv::LexOption& added = find_or_add_option("New", map);
    EXPECT_EQ(map.option_size(), 6);
    EXPECT_EQ(&added, &map.option(5));
    EXPECT_EQ(short_text(added), "key: \"New\"");
}

}  // namespace
