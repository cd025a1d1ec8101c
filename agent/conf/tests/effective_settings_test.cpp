#include "agent/conf/effective_settings.hpp"

#include "conf_test_support.hpp"

namespace {

zv::QEAgentConfig settings(const std::string& text)
{
    zv::QEAgentConfig message;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
    return message;
}

lines_t dump_of(const std::string& text)
{
    agent_log_capture log;
    qe_config_t::create()->assign(settings(text));
    return log.lines();
}

TEST(EffectiveSettings, OneLinePerPresentField)
{
    const std::pair<const char*, const char*> cases[] = {
        {"log_level: LOG_LEVEL_WARNING", "log_level = Warning"},
        {"log { type: FILE path: \"/var/log/a.log\" }", "log = /var/log/a.log"},
        {"log { type: SYSLOG facility: LOCAL3 }", "log = Syslog:Local3"},
        {"exe_path: \"/usr/bin/x y\"", "exe_path = /usr/bin/x y"},
        {"mobile_mode: AUTO", "mobile_mode = Auto"},
        {"discovery: true", "discovery = Yes"},
        {"update_platform: \"linux\"", "update_platform = linux"},
        {"debug_ipc: false", "debug_ipc = No"},
        {"debug_config: true", "debug_config = Yes"},
        {"srv_msg_autoremove: 18446744073709551615", "srv_msg_autoremove = 18446744073709551615"},
        {"old_bases_notification_period: 0", "old_bases_notification_period = 0"},
        {"show_icon_in_tray: true", "show_icon_in_tray = Yes"},
        {"actual_log { type: STDERR show_timestamp: true }", "actual_log = Stderr:ShowTimestamp"},
        {"update_dir: \"/u\"", "update_dir = /u"},
        {"cache_dir: \"\"", "cache_dir = "},
        {"var_lib_dir: \"/var/lib\"", "var_lib_dir = /var/lib"},
        {"public_socket_path: \"/p\"", "public_socket_path = /p"},
        {"managed_sections { item: \"A\" item: \"B\" }", "managed_sections = A, B"},
        {"managed_sections { }", "managed_sections = "},
        {"client_socket_path: \"/c\"", "client_socket_path = /c"},
        {"locale: \"ru_RU.UTF-8\"", "locale = ru_RU.UTF-8"},
        {"core_engine_path: \"/e\"", "core_engine_path = /e"},
        {"virus_base_dir: \"/b\"", "virus_base_dir = /b"},
        {"zvs_dir: \"/z\"", "zvs_dir = /z"},
        {"antispam_core_path: \"/a\"", "antispam_core_path = /a"},
        {"antispam_core: \"core\"", "antispam_core = core"},
        {"antispam_dir: \"/ad\"", "antispam_dir = /ad"},
        {"gost_key_path: \"/k\"", "gost_key_path = /k"},
        {"gost_certificate_path: \"/crt\"", "gost_certificate_path = /crt"},
        {"gost_ca_path: \"/ca\"", "gost_ca_path = /ca"},
        {"mesh_server: true", "mesh_server = Yes"},
        {"fallback { discovery: false }", "fallback:|discovery = No"},
    };
    for (const auto& [text, expected] : cases) {
        lines_t want;
        std::string rest = expected;
        for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1))
            want.push_back("Debug: " + rest.substr(0, bar));
        want.push_back("Debug: " + rest);
        EXPECT_EQ(dump_of(text), want) << text;
    }
}

TEST(EffectiveSettings, DumpOrderIsTheTablesNotTheFieldNumbers)
{
    EXPECT_EQ(
        dump_of("mesh_server: false fallback { locale: \"C\" log_level: LOG_LEVEL_DEBUG } gost_ca_path: \"/g\" "
                "debug_ipc: true log_level: LOG_LEVEL_ERROR"),
        (lines_t{"Debug: log_level = Error", "Debug: debug_ipc = Yes", "Debug: gost_ca_path = /g",
                 "Debug: mesh_server = No", "Debug: fallback:", "Debug: log_level = Debug", "Debug: locale = C"}));
}

TEST(EffectiveSettings, EmptyMessageAndQuietLog)
{
    EXPECT_EQ(dump_of(""), lines_t{});

    agent_log_capture log;
    cf_log_level = cf_log_t::Info;
    auto config = qe_config_t::create();
    config->assign(settings("log_level: LOG_LEVEL_INFO locale: \"C\" fallback { discovery: true }"));
    EXPECT_EQ(log.lines(), lines_t{});
    EXPECT_EQ(config->settings().locale(), "C");
}

TEST(EffectiveSettings, FallbackFlag)
{
    agent_log_capture log;
    auto config = qe_config_t::create();
    EXPECT_FALSE(config->is_default());
    EXPECT_FALSE(config->settings().has_log_level());

    const auto fallback = settings("discovery: false");
    config->assign_default(fallback);
    EXPECT_TRUE(config->is_default());
    EXPECT_FALSE(config->settings().discovery());

    config->assign(fallback);
    EXPECT_FALSE(config->is_default());

    config->assign(settings("locale: \"C\""));
    EXPECT_FALSE(config->settings().has_discovery()) << "assign replaces the whole message";
}

}  // namespace
