#include "runtime/archive/zrvar_number.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tool_support.hpp"

using runtime::zrvar::decode_number;
using runtime::zrvar::encode_number;

TEST(ZrvarNumber, EncodingTable)
{
    const std::pair<uint64_t, const char*> rows[] = {
        {0, "00"}, {84, "54"}, {127, "7f"}, {128, "8100"}, {300, "822c"}, {16384, "818000"},
        {1048576, "c08000"}, {1ull << 32, "9080808000"}, {1ull << 63, "81808080808080808000"},
        {~0ull, "81ffffffffffffffff7f"},
    };
    for (const auto& [value, hex] : rows) {
        uint8_t buffer[runtime::zrvar::max_number_size];
        const size_t n = encode_number(value, buffer);
        EXPECT_EQ(testing_support::to_hex(std::string(reinterpret_cast<char*>(buffer), n)), hex) << value;
        uint64_t back = 12345;
        EXPECT_EQ(decode_number(back, buffer, n), n);
        EXPECT_EQ(back, value);
    }
}

TEST(ZrvarNumber, DecodingStopsAtTheNumberAndOnBadInput)
{
    uint64_t value = 0;
    const uint8_t followed[] = {0x82, 0x2c, 0x99};
    EXPECT_EQ(decode_number(value, followed, sizeof followed), 2u);
    EXPECT_EQ(value, 300u);
    EXPECT_EQ(decode_number(value, followed, 0), 0u);
    // Truncated: every byte has its continuation bit.
    EXPECT_EQ(decode_number(value, followed, 1), 0u);
    const std::vector<uint8_t> endless(20, 0x80);
    EXPECT_EQ(decode_number(value, endless.data(), endless.size()), 0u);
    // Wider than 64 bits.
    const uint8_t wide[] = {0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    EXPECT_EQ(decode_number(value, wide, sizeof wide), 0u);
}
