#include "runtime/unicode/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

using namespace unicode::local;

namespace {

std::string b(std::initializer_list<int> bytes)
{
    std::string s;
    for (int x : bytes)
        s.push_back(static_cast<char>(x));
    return s;
}

}  // namespace

TEST(Utf8, StrictAndTolerantChecks)
{
    const struct {
        std::string text;
        bool strict;
        bool tolerant;
    } cases[] = {
        {"", true, true},
        {"plain", true, true},
        {"\xE2\x82\xAC\xF0\x9D\x84\x9E", true, true},
        {b({0xC0, 0xAF}), false, false},
        {b({0xED, 0xA0, 0x80}), false, true},  // fails within the last three bytes
        {b({0xF4, 0x90, 0x80, 0x80}), false, true},
        {b({0x61, 0xE2, 0x82}), false, true},
        {b({0x61, 0xF0, 0x9D}), false, true},
        {b({0x61, 0xC3}), false, true},
        {b({0xE2, 0x82, 0x41, 0x42, 0x43, 0x44}), false, false},
        {b({0xFF, 0x41}), false, false},
        {b({0xEF, 0xBF, 0xBF}), true, true},
        {b({0xF4, 0x8F, 0xBF, 0xBF}), true, true},
        {b({0xE0, 0x9F, 0x80}), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(is_utf8(c.text, true), c.strict);
        EXPECT_EQ(is_utf8(c.text, false), c.tolerant);
    }
}

TEST(Utf8, ReplaceRepairAndEscape)
{
    const struct {
        std::string in;
        std::string replaced;
        std::string escaped;
    } cases[] = {
        {b({0x61, 0xE2, 0x82, 0x41}), b({0x61, 0xEF, 0xBF, 0xBD, 0x41}), "a\\xE2\\x82A"},
        {b({0x61, 0xFF, 0xFE, 0x41}), b({0x61, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0x41}), "a\\xFF\\xFEA"},
        {b({0x61, 0xFF, 0x62}), b({0x61, 0xEF, 0xBF, 0xBD, 0x62}), "a\\xFFb"},
        {b({0x61, 0x00, 0x62}), b({0x61, 0x00, 0x62}), "a\\x00b"},
        {b({0x61, 0xE2, 0x82}), b({0x61, 0xEF, 0xBF, 0xBD}), "a\\xE2\\x82"},
        {"\xE2\x82\xAC ok", "\xE2\x82\xAC ok", "\xE2\x82\xAC ok"},
        {b({0xF0, 0x9D, 0x84, 0xF0, 0x9D, 0x84, 0x9E}), b({0xEF, 0xBF, 0xBD, 0xF0, 0x9D, 0x84, 0x9E}),
         "\\xF0\\x9D\\x84\xF0\x9D\x84\x9E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(replace_invalid_utf8(c.in), c.replaced);
        std::string repaired = c.in;
        repair_utf8(repaired);
        EXPECT_EQ(repaired, c.replaced);
        std::string escaped = c.in;
        EXPECT_EQ(escape_invalid_utf8(escaped), c.escaped);
        EXPECT_TRUE(is_utf8(escaped, true));
        EXPECT_EQ(escaped.find('\0'), std::string::npos);
        // Without controls, the log form is the escaped one.
        std::string line = c.in;
        EXPECT_EQ(escape_controls(line), c.escaped);
    }
    EXPECT_FALSE(has_non_ascii("abc"));
    EXPECT_TRUE(has_non_ascii(b({0x61, 0x80})));
}

// One log line: C0 controls, DEL, C1 controls, the Unicode separators, the
// bidirectional controls and ill-formed bytes escaped, the result left
// unchanged by a second pass.
TEST(Utf8, EscapeControlsGivesOneLine)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\nError: forged", "a\\x0D\\x0AError: forged"},
        {"\x1B[31mred\x7F\t", "\\x1B[31mred\\x7F\\x09"},
        {"nel \xC2\x85 csi \xC2\x9B nbsp \xC2\xA0", "nel \\xC2\\x85 csi \\xC2\\x9B nbsp \xC2\xA0"},
        {"raw csi \x9B bad \xC3", "raw csi \\x9B bad \\xC3"},
        // Separators and bidirectional controls; their neighbours stay.
        {"\xE2\x82\xAC \xE2\x80\xA8Info: [Forged] \xE2\x80\xA9",
         "\xE2\x82\xAC \\xE2\\x80\\xA8Info: [Forged] \\xE2\\x80\\xA9"},
        {"\xE2\x80\xA7 \xE2\x80\xAA \xE2\x80\xAE txt.exe \xE2\x80\xAF",
         "\xE2\x80\xA7 \\xE2\\x80\\xAA \\xE2\\x80\\xAE txt.exe \xE2\x80\xAF"},
        {"\xE2\x81\xA5 \xE2\x81\xA6 \xE2\x81\xA9 \xE2\x81\xAA",
         "\xE2\x81\xA5 \\xE2\\x81\\xA6 \\xE2\\x81\\xA9 \xE2\x81\xAA"},
        {"back\\slash \\x0A", "back\\slash \\x0A"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        std::string text = c.in;
        EXPECT_EQ(escape_controls(text), c.out);
        EXPECT_TRUE(is_utf8(text, true));
        EXPECT_EQ(escape_controls(text), c.out);
    }
}

// Python's decoder is the independent oracle for both the replacement and the
// strict verdict.
TEST(Utf8, AgreesWithPythonOnRandomBytes)
{
    const std::string data_file = std::string(TEST_BINARY_DIR) + "/utf8_oracle.bin";
    const std::string command = std::string("/usr/bin/python3 ") + TEST_DATA_DIR + "/utf8_oracle.py " + data_file +
                                " 100000 20261221";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(data_file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t pos = 0, count = 0, valid = 0;
    const auto take_u32 = [&] {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(static_cast<uint8_t>(all.at(pos++))) << (8 * i);
        return v;
    };
    while (pos < all.size()) {
        const uint32_t n = take_u32();
        const std::string text = all.substr(pos, n);
        pos += n;
        const uint32_t m = take_u32();
        const std::string expected = all.substr(pos, m);
        pos += m;
        const bool ok = all.at(pos++) == 1;
        ++count;
        valid += ok;
        ASSERT_EQ(replace_invalid_utf8(text), expected) << testing::PrintToString(text);
        ASSERT_EQ(is_utf8(text, true), ok) << testing::PrintToString(text);
    }
    EXPECT_EQ(count, 100000u);
    EXPECT_GT(valid, 1000u);
    std::remove(data_file.c_str());
}
