#include "frame/app/component_compatibility.hpp"

#include "frame/app/version.hpp"
#include "recording_sink.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

TEST(ComponentCompatibility, ParseVersion)
{
    const struct {
        const char* text;
        int major, minor;
    } accepted[] = {
        {"1.0", 1, 0},          {"1.0.0.0", 1, 0},           {"+3.-4.x..", 3, -4},
        {"10.20.abc", 10, 20},  {"2147483647.-2147483648", INT32_MAX, INT32_MIN},
        {"-0.+0", 0, 0},        {"007.08", 7, 8},
    };
    for (const auto& c : accepted)
        EXPECT_EQ(parse_version(c.text), std::make_pair(c.major, c.minor)) << c.text;
    for (const char* text : {"1", "", "1..2", ".1", "1.", "a.1", "1.b", "1. 2", " 1.2", "1.2x", "++1.2", "+-1.2",
                             "2147483648.0", "1.-2147483649", "1,2.3"}) {
        try {
            parse_version(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid version format: ") + text);
        }
    }
}

TEST(ComponentCompatibility, FirstTwoNumbersDecide)
{
    const std::pair<int, int> own = parse_version(qe::version);
    const std::string same = std::to_string(own.first) + "." + std::to_string(own.second);
    EXPECT_TRUE(check_component_compatibility(qe::version, (same + ".99.7").c_str()));
    EXPECT_TRUE(check_component_compatibility(qe::version, same.c_str()));
    EXPECT_FALSE(check_component_compatibility(qe::version, (std::to_string(own.first + 1) + ".0").c_str()));
    EXPECT_FALSE(check_component_compatibility(
        qe::version, (std::to_string(own.first) + "." + std::to_string(own.second + 1) + ".0.0").c_str()));
    EXPECT_TRUE(check_component_compatibility("+1.2", "1.2.3"));
}

TEST(ComponentCompatibility, UnreadableVersionIsCompatibleAndLogged)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    EXPECT_TRUE(check_component_compatibility("5", "1.0"));
    EXPECT_TRUE(check_component_compatibility("1.0", "1..0"));
    EXPECT_TRUE(check_component_compatibility(nullptr, "1.0"));
    EXPECT_EQ(sink->lines, (std::vector<std::string>{"Debug: Cannot check component compatibility: Invalid version format: 5",
                                                     "Debug: Cannot check component compatibility: Invalid version format: 1..0",
                                                     "Debug: Cannot check component compatibility: Invalid version format: "}));
    const int threshold = cf_log_level.exchange(cf_log_t::Info);
    EXPECT_TRUE(check_component_compatibility("x", "1.0"));
    cf_log_level = threshold;
    EXPECT_EQ(sink->lines.size(), 3u);
}

}  // namespace
