// The configuration-daemon link inside a real service owner: messages held
// until the first configuration, the daemon's faults that end the agent with
// status 1, request and answer pairing, threats, and the debug lines.

#include "agent/conf/effective_settings.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/server_connection.hpp"
#include "frame/app/error_category.hpp"
#include "agent/update/updater.hpp"
#include "owner_fixture.hpp"

#include <unistd.h>

namespace {

zv::QEAgentConfig debug_ipc_config(zv::LogLevel level = zv::LOG_LEVEL_DEBUG)
{
    auto config = test_config(level);
    config.set_debug_ipc(true);
    return config;
}

in_t threats_message(const std::vector<std::string>& ips)
{
    auto message = tagged(in_t::THREATS_NOTIFICATION);
    for (const auto& ip : ips) {
        auto* threat = message.add_threat();
        threat->set_detection_time(0x100000005ull);
        threat->mutable_who()->set_ip(ip);
        threat->mutable_who()->set_user("u");
    }
    return message;
}

}  // namespace

// Notifications that arrive before the first configuration wait for it, keep
// their order and are handled right after its pass.
TEST(configd_tie, messages_before_the_first_configuration_follow_it_in_order)
{
    owner_harness_t h;
    h.start();
    std::vector<std::string> events;
    auto& tie = h.owner->get_configd_tie();
    tie.signal_appstat.connect([&](const auto&) { events.push_back("stat"); });
    tie.signal_appinfo.connect([&](const auto&) { events.push_back("appinfo"); });
    tie.signal_incidents.connect([&](const auto&) { events.push_back("incidents"); });
    tie.signal_update_permission.connect([&](const auto&) { events.push_back("update"); });
    h.owner->set_step_hook([&](const char* step, bool) {
        if (std::string(step) == "logger")
            events.push_back("pass");
    });
    h.send(tagged(in_t::STAT_NOTIFICATION));
    h.send(tagged(in_t::APPINFO_NOTIFICATION));
    h.send(tagged(in_t::INCIDENTS_NOTIFICATION));
    h.send(tagged(in_t::UPDATE_NOTIFICATION));
    h.settle();
    EXPECT_TRUE(events.empty());
    h.send(config_response(1));
    ASSERT_TRUE(h.run_until([&] { return events.size() == 5; }));
    EXPECT_EQ(events, (std::vector<std::string>{"pass", "stat", "appinfo", "incidents", "update"}));
    EXPECT_EQ(h.lines_with("First GET_CONFIG_RESPONSE received").size(), 1u);
    // Later messages are handled as they come; the subscribers of the services got theirs.
    h.send(tagged(in_t::STAT_NOTIFICATION));
    ASSERT_TRUE(h.run_until([&] { return events.size() == 6; }));
    EXPECT_TRUE(h.owner->get_updater().allowed());
}

// What the daemon must never send: each ends the agent with status 1 and an
// Error line of the link.
TEST(configd_tie, daemon_faults_end_the_agent_with_status_1)
{
    auto without_config = config_response(2);
    without_config.clear_config();
    auto without_revision = config_response(2);
    without_revision.clear_config_revision();
    const std::uint32_t too_long = cf_ipc_link_t::max_message_size + 1;
    struct case_t {
        const char* name;
        bool configured_first;
        std::string bytes;  // empty: the daemon closes its end
        const char* error;
    };
    const case_t cases[] = {
        {"revision 0", false, frame_of(config_response(0).SerializeAsString()), "Protocol violation"},
        {"no config", false, frame_of(without_config.SerializeAsString()), "Protocol violation"},
        {"no revision", true, frame_of(without_revision.SerializeAsString()), "Protocol violation"},
        {"unexpected tag", true, frame_of(tagged(in_t::CCONTROL_STOP_RESPONSE).SerializeAsString()),
         "Unexpected IPC message"},
        {"unknown tag", true, frame_of(std::string("\x08\x63", 2)), "Invalid IPC message format"},
        {"not a message", true, frame_of(std::string("\xff\xff", 2)), "Invalid IPC message format"},
        {"no tag", false, frame_of(std::string("\x10\x01", 2)), "Invalid IPC message format"},
        {"zero length", false, std::string(4, '\0'), "Communication error: Invalid IPC message size"},
        {"too long", true, std::string(reinterpret_cast<const char*>(&too_long), 4),
         "Communication error: Invalid IPC message size"},
        {"closed", true, "", "Communication error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        owner_harness_t h;
        h.start();
        if (c.configured_first) {
            h.send(config_response(1));
            ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
        }
        if (c.bytes.empty())
            ::shutdown(h.daemon_fd, SHUT_WR);
        else
            h.send_raw(c.bytes);
        ASSERT_TRUE(h.run_to_exit());
        EXPECT_EQ(*h.exit_status, zv::EC_MONITOR_IPC_ERROR);
        const auto errors = h.lines_with("Error: [ConfigD link] ");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        EXPECT_EQ(h.owner->get_configd_tie().config_revision(), c.configured_first ? 1u : 0u);
    }
}

// The same revision again (a SIGHUP with nothing changed) runs no pass and
// sends no state report; a new one does both, the report carrying it.
TEST(configd_tie, only_a_new_revision_reconfigures_and_reports)
{
    network::timers::manual_time time;  // the report delay passes on it
    owner_harness_t h;
    h.start();
    int passes = 0;
    h.owner->set_step_hook([&](const char* step, bool) { passes += std::string(step) == "logger"; });
    const auto report_count = [&] { return h.received_with(out_t::MY_INFO_NOTIFICATION).size(); };
    // The revision sent, and the reports there are once it is handled.
    const std::pair<std::uint32_t, std::size_t> steps[] = {{5, 1}, {5, 1}, {6, 2}};
    for (const auto& [revision, reports_after] : steps) {
        h.send(config_response(revision));
        h.settle();
        time.advance(qe_my_info_t::report_delay * 2);
        h.settle();
        ASSERT_EQ(report_count(), reports_after) << "revision " << revision;
    }
    EXPECT_EQ(passes, 2);
    const auto reports = h.received_with(out_t::MY_INFO_NOTIFICATION);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].config_revision(), 5u);
    EXPECT_EQ(reports[1].config_revision(), 6u);
    EXPECT_EQ(reports[1].info().config_mode(), zv::CONFIG_MODE_SPECIFIED);
}

TEST(configd_tie, requests_and_answers_pair_by_kind)
{
    configured_t h;
    auto& tie = h.owner->get_configd_tie();
    std::vector<std::string> ini_answers;
    for (const char* text : {"[a]\nk=1\n", "[b]\n"})
        tie.send_parse_ini_request(text, [&ini_answers, text](const zv::Error& error, const zv::LexMap& map) {
            ini_answers.push_back(std::string(text) + " " + std::to_string(error.code()) + " " +
                                  std::to_string(map.option_size()));
        });
    std::vector<std::string> lumbra_answers;
    tie.send_get_lumbra_request([&](const boost::system::error_code&, const std::string&) {
        lumbra_answers.push_back("replaced");
    });
    tie.send_get_lumbra_request([&](const boost::system::error_code& error, const std::string& path) {
        lumbra_answers.push_back(std::to_string(error.value()) + " " + path);
    });
    std::vector<int> installs;
    tie.send_install_updates_request(zv::InstallRequest(), [&](const boost::system::error_code& error) {
        installs.push_back(error.value());
        EXPECT_EQ(&error.category(), &zv::make_error_code(zv::EC_OK).category());
    });
    ASSERT_TRUE(h.run_until([&] { return h.received.size() >= 5; }));
    const auto ini = h.received_with(out_t::PARSE_INI_REQUEST);
    ASSERT_EQ(ini.size(), 2u);
    EXPECT_EQ(ini[0].ini(), "[a]\nk=1\n");
    const auto lumbra = h.received_with(out_t::GET_LUMBRA_REQUEST);
    ASSERT_EQ(lumbra.size(), 2u);
    EXPECT_EQ(lumbra[0].uid(), ::getuid());
    EXPECT_EQ(h.received_with(out_t::INSTALL_UPDATES_REQUEST).size(), 1u);

    auto ini_ok = tagged(in_t::PARSE_INI_RESPONSE);
    auto* option = ini_ok.mutable_lexmap()->add_option();
    option->set_key("k");
    auto ini_refused = tagged(in_t::PARSE_INI_RESPONSE);
    ini_refused.mutable_error()->set_code(zv::EC_INVALID_ARGUMENT);
    auto lumbra_ok = tagged(in_t::GET_LUMBRA_RESPONSE);
    lumbra_ok.set_socket_path("/run/ls.sock");
    auto install_failed = tagged(in_t::INSTALL_UPDATES_RESPONSE);
    install_failed.mutable_error()->set_code(zv::EC_NO_SUCH_ENTRY);
    for (const auto& m : {ini_ok, ini_refused, lumbra_ok, install_failed})
        h.send(m);
    // Answers with nothing waiting: one Warning each, and the agent runs on.
    for (auto tag : {in_t::INSTALL_UPDATES_RESPONSE, in_t::PARSE_INI_RESPONSE, in_t::GET_LUMBRA_RESPONSE})
        h.send(tagged(tag));
    ASSERT_TRUE(h.run_until([&] {
        return !h.lines_with("Cannot find corresponding scanning service request").empty();
    })) << testing::PrintToString(h.lines_with("[ConfigD link]"));
    h.settle();
    EXPECT_FALSE(h.exit_status);
    EXPECT_EQ(ini_answers, (std::vector<std::string>{"[a]\nk=1\n 0 1", "[b]\n 60 0"}));
    EXPECT_EQ(lumbra_answers, (std::vector<std::string>{"0 /run/ls.sock"}));
    EXPECT_EQ(installs, (std::vector<int>{zv::EC_NO_SUCH_ENTRY}));
    EXPECT_EQ(h.lines_with("Warning: [ConfigD link] Cannot find corresponding update request").size(), 1u);
    EXPECT_EQ(h.lines_with("Warning: [ConfigD link] Cannot find corresponding PARSE_INI request").size(), 1u);
    EXPECT_EQ(h.lines_with("Warning: [ConfigD link] Cannot find corresponding scanning service request").size(), 1u);
}

// Orders of the daemon that the link answers or passes on.
TEST(configd_tie, orders_are_answered)
{
    configured_t h;
    // A local change of Korvel: the configuration manager refuses it (only
    // a mesh master's Talvid may change locally) and, offline, delivers the
    // layers it has before the link answers.
    auto put = tagged(in_t::PUT_QE_CONFIG_REQUEST);
    auto* korvel = put.mutable_lexmap()->add_option();
    korvel->set_key("Korvel");
    auto* option = korvel->mutable_map()->add_option();
    option->set_key("WatchdogInterval");
    option->mutable_value()->add_item("90");
    h.send(put);
    h.send(tagged(in_t::CONNECT_TO_QE_REQUEST));
    h.send(tagged(in_t::DISCONNECT_FROM_QE_REQUEST));
    // State reports may come in between, whenever the reporter's timer runs.
    std::vector<zv::QEAgent2ConfigdMessage> answers;
    const auto collect = [&] {
        answers.clear();
        for (const auto& m : h.received)
            if (m.tag() != out_t::MY_INFO_NOTIFICATION)
                answers.push_back(m);
        return answers.size() >= 4;
    };
    ASSERT_TRUE(h.run_until(collect));
    std::vector<int> tags;
    for (const auto& m : answers)
        tags.push_back(m.tag());
    EXPECT_EQ(tags, (std::vector<int>{out_t::QE_CONFIG_NOTIFICATION, out_t::PUT_QE_CONFIG_RESPONSE,
                                      out_t::CONNECT_TO_QE_RESPONSE, out_t::DISCONNECT_FROM_QE_RESPONSE}));
    EXPECT_EQ(answers[0].lexmap().option_size(), 0) << answers[0].DebugString();
    EXPECT_TRUE(answers[2].has_error());
    EXPECT_FALSE(answers[3].has_error());
    EXPECT_TRUE(h.has_line("Debug: Skip user's Korvel config: Permission denied"));
}

TEST(configd_tie, threats_are_raised_with_or_without_a_remote_address)
{
    configured_t h;
    std::vector<qe_threat_t> threats;
    h.owner->get_configd_tie().signal_threat.connect([&](const qe_threat_t& t) { threats.push_back(t); });
    h.send(threats_message({"fe80::1", "10.0.0.7", "not-an-ip"}));
    ASSERT_TRUE(h.run_until([&] { return threats.size() == 3; }));
    ASSERT_TRUE(threats[0].remote_ip.has_value());
    EXPECT_TRUE(threats[0].remote_ip->is_v6());
    EXPECT_TRUE(threats[1].remote_ip->is_v4());
    EXPECT_FALSE(threats[2].remote_ip.has_value());
    EXPECT_EQ(threats[2].remote_user, "u");
    EXPECT_EQ(threats[2].moment, 5);
    const auto warnings = h.lines_with("Warning: [ConfigD link] Remote user IP: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(": not-an-ip"), std::string::npos) << warnings[0];
    EXPECT_EQ(h.owner->get_configd_tie().config_revision(), 1u);
    // Each threat becomes a report, which the unconnected client gives back
    // undelivered; nothing else is an error.
    EXPECT_EQ(h.lines_with("Error:").size(), h.lines_with("Error: [Message queue] Command sending failed").size())
        << testing::PrintToString(h.lines_with("Error:"));
}

// The four IPC debug lines only with debug_ipc at Debug; the two first-message
// lines always at Debug; a password never, at any level.
TEST(configd_tie, debug_lines_follow_the_switch_and_never_show_a_password)
{
    const std::string password = "pw-7f3a9c";
    auto connect = tagged(in_t::CONNECT_TO_QE_REQUEST);
    connect.mutable_qe_data()->set_server("srv.example");
    connect.mutable_qe_data()->set_login("station");
    connect.mutable_qe_data()->set_password(password);
    for (int level = zv::LOG_LEVEL_DEBUG; level <= zv::LOG_LEVEL_ERROR; ++level)
        for (bool debug_ipc : {true, false}) {
            SCOPED_TRACE(std::to_string(level) + (debug_ipc ? " debug_ipc" : ""));
            owner_harness_t h;
            h.start();
            h.owner->get_configd_tie().send_get_config_request();
            auto config = debug_ipc ? debug_ipc_config(zv::LogLevel(level)) : test_config(zv::LogLevel(level));
            h.send(config_response(1, config));
            ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); }));
            h.send(connect);
            ASSERT_TRUE(h.run_until([&] { return !h.received_with(out_t::CONNECT_TO_QE_RESPONSE).empty(); }));
            h.owner->get_configd_tie().close();
            h.owner->get_configd_tie().send_disconnect_response();
            for (const auto& line : h.sink->lines)
                EXPECT_EQ(line.find(password), std::string::npos) << line;
            const bool shown = debug_ipc && level == zv::LOG_LEVEL_DEBUG;
            const auto received = h.lines_with("Debug: [ConfigD link] Message received: [");
            // The configuration itself arrives before the switch is on.
            ASSERT_EQ(received.size(), shown ? 1u : 0u);
            if (shown) {
                EXPECT_NE(received[0].find("***"), std::string::npos) << received[0];
                EXPECT_NE(received[0].find("srv.example"), std::string::npos) << received[0];
            }
            // State reports may leave too, whenever the reporter's timer runs.
            auto sent = h.lines_with("Debug: [ConfigD link] Message will be sent: [");
            sent.erase(std::remove_if(sent.begin(), sent.end(),
                                      [](const std::string& line) {
                                          return line.find("MY_INFO_NOTIFICATION") != std::string::npos;
                                      }),
                       sent.end());
            EXPECT_EQ(sent.size(), shown ? 1u : 0u);
            EXPECT_EQ(h.lines_with("Debug: [ConfigD link] Processing of CONNECT_TO_QE_REQUEST").size(), shown ? 1u : 0u);
            EXPECT_EQ(h.lines_with("Debug: [ConfigD link] Will not deliver message because IPC is closed.").size(),
                      shown ? 1u : 0u);
            // Logged at Debug before the configuration sets the level.
            EXPECT_EQ(h.lines_with("Debug: [ConfigD link] First GET_CONFIG_REQUEST sent").size(), 1u);
            EXPECT_EQ(h.lines_with("Debug: [ConfigD link] First GET_CONFIG_RESPONSE received").size(), 1u);
        }
}
