#include "runtime/system/sid.hpp"

#include <gtest/gtest.h>

#include <string>

using runtime::lstr_t;
namespace sid = runtime::sid;

namespace {

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(Sid, BinaryToText)
{
    const struct {
        std::string binary;
        const char* text;
    } cases[] = {
        {bytes({1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xE8, 3, 0, 0}), "S-1-5-21-1000"},
        {bytes({1, 1, 1, 0, 0, 0, 0, 0, 7, 0, 0, 0}), "S-1-0x010000000000-7"},
        {bytes({1, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "S-1-4294967295-4294967295"},
        {bytes({1, 1, 0, 0xAB, 0, 0, 0, 1, 0, 0, 0, 0}), "S-1-0x00AB00000001-0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sid::to_text(c.binary.data()), c.text);
        EXPECT_TRUE(sid::is_valid(lstr_t(c.binary)));
    }
}

TEST(Sid, TextToBinary)
{
    EXPECT_EQ(sid::from_text("S-1-5-32-544"), bytes({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}));
    EXPECT_EQ(sid::from_text("S-1-281474976710655-4294967295"),
              bytes({1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    for (const char* bad : {"S-1-5", "s-1-5-1", "S-2-5-1", "S-1-5-x", "S-1-5-4294967296", "S-1-281474976710656-1",
                            "S-1-5--1", "S-1-5-1-", "", "S", "S-1", "S-1-0x5-1", "S-1-5-+1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(sid::from_text(bad), "");
    }
    std::string text = "S-1-5";
    for (int i = 0; i < 255; ++i)
        text += "-" + std::to_string(i);
    const std::string max = sid::from_text(lstr_t(text));
    ASSERT_EQ(max.size(), 8u + 4 * 255);
    EXPECT_EQ(static_cast<uint8_t>(max[1]), 255);
    EXPECT_EQ(sid::to_text(max.data()), text);
    EXPECT_FALSE(sid::is_valid(lstr_t(max)));  // a count of 128 or more never validates
    EXPECT_EQ(sid::from_text(lstr_t(text + "-1")), "");
}

TEST(Sid, Validity)
{
    EXPECT_FALSE(sid::is_valid(lstr_t(bytes({1, 0, 0, 0, 0, 0, 0}))));
    EXPECT_TRUE(sid::is_valid(lstr_t(bytes({1, 0, 0, 0, 0, 0, 0, 5}))));
    EXPECT_FALSE(sid::is_valid(lstr_t(bytes({2, 0, 0, 0, 0, 0, 0, 5}))));
    EXPECT_FALSE(sid::is_valid(lstr_t(bytes({1, 1, 0, 0, 0, 0, 0, 5, 1, 0, 0}))));
}

TEST(Sid, GuidTextAndEscape)
{
    const std::string guid =
        bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
    EXPECT_EQ(sid::guid_text(guid.data()), "33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_EQ(sid::escape_binary(lstr_t(bytes({0x61, 0x2A, 0x80}))), "a\\2A\\80");
    EXPECT_EQ(sid::escape_binary(lstr_t(bytes({0x00, 0x5A, 0x39, 0x20}))), "\\00Z9\\20");
}
