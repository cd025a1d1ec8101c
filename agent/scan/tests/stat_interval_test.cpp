// The statistics report period from its configuration text.

#include "agent/scan/stat_interval.hpp"

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

namespace {

TEST(stat_interval, texts)
{
    auto sink = std::make_shared<recording_sink_t>();
    cf_log_install(sink);
    struct case_t {
        std::string text;
        uint64_t minutes;
        bool warned;
    } cases[] = {
        {"5", 5, false},          {"", 60, false},         {"0", 1, false},
        {"10080", 10080, false},  {"10081", 10080, false}, {"99999999999999999999999", 10080, false},
        {"-1", 60, true},         {"5m", 60, true},        {" 5", 60, true},
        {"+5", 60, true},
    };
    for (const auto& c : cases) {
        sink->lines.clear();
        EXPECT_EQ(qe::stat::stat_interval_minutes(c.text), c.minutes) << c.text;
        EXPECT_EQ(lines_with(*sink, "Warning: Invalid statistics interval").size(), c.warned ? 1u : 0u) << c.text;
    }
    EXPECT_EQ(qe::stat::stat_interval_ticks("2"), 2 * 60 * int64_t(100000000));
}

}  // namespace
