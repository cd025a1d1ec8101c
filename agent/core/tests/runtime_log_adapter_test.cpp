#include "agent/core/runtime_log_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "log_capture.hpp"
#include "proto/cfg/config.hpp"
#include "runtime/log/logging.hpp"
#include "temp_dir.hpp"

namespace {

namespace rl = runtime::logging;

rl::subsystem_t SS_ADAPTER_TEST = 0;

class RuntimeLogAdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        rl::register_subsystem(SS_ADAPTER_TEST, rl::SS_ALL, "AdapterTest");
        saved_level = cf_log_level.load();
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
    }
    void TearDown() override
    {
        cf_log_level = saved_level;
        cf_log_install(std::make_shared<recording_sink_t>());
        rl::clear();
    }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    int saved_level = 0;
};

TEST_F(RuntimeLogAdapterTest, FoldsEveryRuntimeLevelWithTheSubsystemPrefix)
{
    const char* const expected[16] = {
        "Error",                                        // 0 DISABLED
        "Error", "Error", "Warning", "Notice", "Info",  // CRIT ERROR WARNING NOTICE INFO
        "Debug", "Debug", "Debug",   "Debug",           // TRACE .. TRACE3
        "Debug", "Debug", "Debug",   "Debug",           // DEBUG .. DEBUG3
        "Error", "Error",                               // 14 15
    };
    qe_logger_t adapter;
    for (unsigned level = 0; level < 16; ++level) {
        rl::logger::param record(std::string("text ") + std::to_string(level), 0, SS_ADAPTER_TEST * 16 + level, {});
        adapter.message(record);
        ASSERT_EQ(sink->lines.size(), level + 1);
        EXPECT_EQ(sink->lines.back(), std::string(expected[level]) + ": [AdapterTest] text " + std::to_string(level))
            << "runtime level " << level;
    }

    rl::logger::param nameless(std::string("bare"), 0, SS_ADAPTER_TEST * 16 + rl::LL_WARNING, {});
    nameless.subsystem.clear();
    adapter.message(nameless);
    EXPECT_EQ(sink->lines.back(), "Warning: bare");
}

TEST_F(RuntimeLogAdapterTest, RecordsBelowTheAgentThresholdAreDropped)
{
    qe_logger_t adapter;
    cf_log_level = cf_log_t::Warning;
    rl::logger::param notice(std::string("quiet"), 0, SS_ADAPTER_TEST * 16 + rl::LL_NOTICE, {});
    rl::logger::param warning(std::string("loud"), 0, SS_ADAPTER_TEST * 16 + rl::LL_WARNING, {});
    adapter.message(notice);
    adapter.message(warning);
    EXPECT_EQ(sink->lines, std::vector<std::string>{"Warning: [AdapterTest] loud"});
}

TEST_F(RuntimeLogAdapterTest, InstallMakesTheAdapterTheOnlyTarget)
{
    log_capture earlier("all");
    const auto adapter = qe_logger_t::install();
    EXPECT_EQ(sink->lines, std::vector<std::string>{"Debug: added QE logger"});

    if (auto h = rl::is_logged(SS_ADAPTER_TEST, rl::LL_DEBUG3))
        rl::message(h, "deep %d", 3);
    EXPECT_EQ(sink->lines.back(), "Debug: [AdapterTest] deep 3");
    EXPECT_TRUE(earlier.containing("deep").empty());
}

TEST_F(RuntimeLogAdapterTest, ConfigureSetsBothLevelsFromTheLogLevel)
{
    temp_dir_t dir;
    struct case_t {
        int log_level;  // 0: absent
        int threshold;
        unsigned runtime;
    };
    const case_t cases[] = {
        {0, cf_log_t::Debug, rl::LL_DEBUG3},
        {zv::LOG_LEVEL_DEBUG, cf_log_t::Debug, rl::LL_DEBUG3},
        {zv::LOG_LEVEL_INFO, cf_log_t::Info, rl::LL_INFO},
        {zv::LOG_LEVEL_NOTICE, cf_log_t::Notice, rl::LL_NOTICE},
        {zv::LOG_LEVEL_WARNING, cf_log_t::Warning, rl::LL_WARNING},
        {zv::LOG_LEVEL_ERROR, cf_log_t::Error, rl::LL_CRIT},
    };
    const auto adapter = qe_logger_t::install();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log_level);
        zv::QEAgentConfig settings;
        if (c.log_level)
            settings.set_log_level(static_cast<zv::LogLevel>(c.log_level));
        settings.mutable_actual_log()->set_type(zv::Log::FILE);
        settings.mutable_actual_log()->set_path(dir.path() + "/agent.log");
        qe_logger_t::configure(settings, true);

        EXPECT_EQ(cf_log_level.load(), c.threshold);
        // The runtime's overall level: shown at it, not one below.
        EXPECT_NE(rl::is_logged(SS_ADAPTER_TEST, c.runtime), 0u);
        if (c.runtime < rl::LL_DEBUG3) {
            EXPECT_EQ(rl::is_logged(SS_ADAPTER_TEST, c.runtime + 1), 0u);
        }
        if (c.runtime == rl::LL_CRIT) {
            EXPECT_EQ(rl::is_logged(SS_ADAPTER_TEST, rl::LL_ERROR), 0u);
        }
    }

    // The configured file is the agent log's sink now.
    cf_log_message(cf_log_t::Error, "into the file");
    std::ifstream in(dir.path() + "/agent.log");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("into the file"), std::string::npos) << content;
}

TEST_F(RuntimeLogAdapterTest, ConfigureCopiesTheConfigurationDebugSwitch)
{
    const bool saved = network::proto::cfg::debug;
    for (const bool on : {true, false}) {
        zv::QEAgentConfig settings;
        settings.set_debug_config(on);
        settings.mutable_actual_log()->set_type(zv::Log::AUTO);
        qe_logger_t::configure(settings, false);
        EXPECT_EQ(network::proto::cfg::debug, on);
    }
    network::proto::cfg::debug = saved;
}

TEST_F(RuntimeLogAdapterTest, ASinkThatCannotBeBuiltThrowsAfterTheThreshold)
{
    zv::QEAgentConfig settings;
    settings.set_log_level(zv::LOG_LEVEL_WARNING);
    settings.mutable_actual_log()->set_type(zv::Log::FILE);
    settings.mutable_actual_log()->set_path("/nonexistent-dir/agent.log");
    EXPECT_THROW(qe_logger_t::configure(settings, false), boost::filesystem::filesystem_error);
    EXPECT_EQ(cf_log_level.load(), cf_log_t::Warning);
}

}  // namespace
