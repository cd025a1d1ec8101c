// Typed configuration maps: the oneof of an option, required keys at any
// depth, and nesting against the parser's recursion limit.

#include "schemas/lexmap.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string varint(std::size_t n) {
  std::string out;
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return out;
}

std::string delimited(int field, const std::string& body) {
  return static_cast<char>(field << 3 | 2) + varint(body.size()) + body;
}

// A map nested `levels` deep: each level one option "k" whose data is the
// next map; the innermost option holds one value, and has no key when
// `innermost_key` is false.
std::string nested_map(int levels, bool innermost_key = true) {
  std::string leaf = (innermost_key ? delimited(1, "k") : std::string()) + delimited(2, delimited(1, "v"));
  std::string map = delimited(1, leaf);
  for (int i = 1; i < levels; ++i) map = delimited(1, delimited(1, "k") + delimited(3, map));
  return map;
}

TEST(LexMap, EmptyMapIsZeroBytes) {
  zv::LexMap map;
  EXPECT_EQ(map.SerializeAsString(), "");
  zv::LexMap back;
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.option_size(), 0);
}

TEST(LexMap, OptionHoldsValueOrMap) {
  zv::LexOption option;
  option.set_key("a");
  EXPECT_EQ(option.data_case(), zv::LexOption::DATA_NOT_SET);
  EXPECT_EQ(option.SerializeAsString(), delimited(1, "a"));

  option.mutable_value();  // present without items: distinct from absent
  EXPECT_EQ(option.data_case(), zv::LexOption::kValue);
  EXPECT_EQ(option.SerializeAsString(), delimited(1, "a") + delimited(2, ""));

  option.mutable_value()->add_item("x");
  option.mutable_map();
  EXPECT_EQ(option.data_case(), 3);
  EXPECT_FALSE(option.has_value());
  EXPECT_EQ(option.value().item_size(), 0);
  EXPECT_EQ(option.SerializeAsString(), delimited(1, "a") + delimited(3, ""));

  option.clear_data();
  EXPECT_EQ(option.data_case(), 0);

  // On the wire the last member read wins.
  zv::LexOption parsed;
  ASSERT_TRUE(parsed.ParseFromString(delimited(1, "a") + delimited(3, "") + delimited(2, delimited(1, "y"))));
  EXPECT_EQ(parsed.data_case(), 2);
  EXPECT_EQ(parsed.value().item(0), "y");
}

TEST(LexMap, MissingKeyAtAnyDepthFailsTheMessage) {
  const std::string wire = nested_map(3, false);
  zv::LexMap map;
  EXPECT_FALSE(map.ParseFromString(wire));
  ASSERT_TRUE(map.ParsePartialFromString(wire));
  EXPECT_FALSE(map.IsInitialized());
  EXPECT_EQ(map.InitializationErrorString(), "option[0].map.option[0].map.option[0].key");

  ASSERT_TRUE(map.ParseFromString(nested_map(3)));
  EXPECT_EQ(map.option(0).map().option(0).map().option(0).value().item(0), "v");
}

TEST(LexMap, NestingWithinRecursionLimit) {
  // Each level of map nesting costs two message levels of the default 100.
  zv::LexMap map;
  EXPECT_TRUE(map.ParseFromString(nested_map(50)));
  EXPECT_FALSE(map.ParseFromString(nested_map(51)));
  EXPECT_FALSE(map.ParseFromString(nested_map(2000)));
}

}  // namespace
