// Start-up switches of the log, each checked in a fresh child process.
#include <gtest/gtest.h>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "runtime/detail/log_registry.hpp"

using namespace runtime::logging;

CHILD_TEST(LogStartup, InvalidDefaultLevelKeepsTheDefault)
{
    EXPECT_NE(is_logged(SS_FILESYS, LL_TRACE), 0u);
    EXPECT_EQ(is_logged(SS_FILESYS, LL_TRACE1), 0u);
}

CHILD_TEST(LogStartup, DefaultLevelApplies)
{
    EXPECT_NE(is_logged(SS_FILESYS, LL_DEBUG3), 0u);
    EXPECT_EQ(is_logged(SS_LOGGER, LL_TRACE1), 0u);
}

CHILD_TEST(LogStartup, RepeatSwitches)
{
    EXPECT_FALSE(last_repeat());
    EXPECT_TRUE(data::loggers->repeat_verbose);
    clear();
    log_capture capture;
    for (int i = 0; i < 3; ++i)
        message(is_logged(SS_RUNTIME, LL_ERROR), "same");
    EXPECT_EQ(capture.texts().size(), 3u);
    EXPECT_EQ(consts::ex_check_period, 700000000);
}

CHILD_TEST(LogStartup, Defaults)
{
    EXPECT_TRUE(last_repeat());
    EXPECT_FALSE(data::loggers->repeat_verbose);
    EXPECT_EQ(consts::ex_check_period, 500000000);
    EXPECT_EQ(program_name(), "Zarvo");
    EXPECT_EQ(instance(), 1u);
}

TEST(LogStartup, Switches)
{
    const auto invalid = run_child("LogStartup.InvalidDefaultLevelKeepsTheDefault", {"ZRVCSD_LOG_DEFAULT_LEVEL=bogus"});
    EXPECT_EQ(invalid.status, 0);
    EXPECT_EQ(invalid.errors, "ZRVCSD_LOG_DEFAULT_LEVEL ignored: invalid level 'bogus' in pair 'bogus' in "
                              "specification 'bogus'\n");
    // A long value is echoed in part only (256 bytes of the reason), never
    // cut inside a character.
    const struct {
        std::string unit;
        size_t shown;
    } long_values[] = {{"x", 256}, {"\xc3\xa9", 255}};
    const std::string head = "ZRVCSD_LOG_DEFAULT_LEVEL ignored: ";
    for (const auto& c : long_values) {
        std::string value;
        while (value.size() < 100000)
            value += c.unit;
        const auto cut = run_child("LogStartup.InvalidDefaultLevelKeepsTheDefault", {"ZRVCSD_LOG_DEFAULT_LEVEL=" + value});
        EXPECT_EQ(cut.status, 0);
        const std::string reason = "invalid level '" + value;
        EXPECT_EQ(cut.errors, head + reason.substr(0, c.shown) + "...\n") << c.unit;
    }
    EXPECT_EQ(run_child("LogStartup.DefaultLevelApplies", {"ZRVCSD_LOG_DEFAULT_LEVEL=Runtime:DEBUG3"}).status, 0);
    EXPECT_EQ(run_child("LogStartup.RepeatSwitches",
                        {"ZRVCSD_NO_LASTREPEAT=", "ZRVCSD_LASTREPEAT_VERBOSE=0", "ZRVCSD_LOG_RECREATE_GAP=7"})
                  .status,
              0);
    EXPECT_EQ(run_child("LogStartup.Defaults", {}).status, 0);
}
