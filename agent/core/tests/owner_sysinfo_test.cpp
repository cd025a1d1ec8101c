// The system-report collector's links reach the service owner's members: the
// io_context and the `cache_dir` in force, the connector's SYSINFORC reports
// and its two request signals.

#include "agent/conf/effective_settings.hpp"
#include "agent/core/owner_sysinfo.hpp"
#include "agent/core/server_connection.hpp"
#include "owner_fixture.hpp"

namespace {

TEST(owner_sysinfo, every_call_reaches_its_member)
{
    zv::QEAgentConfig config = test_config();
    config.set_cache_dir(test_state_dir() + "/reports");
    configured_t h(config);
    auto& owner = *h.owner;
    auto& connector = owner.get_server_connection();
    owner_sysinfo_t adapter(owner);
    qe::scan::sysinfo::owner_link_t& link = adapter;

    EXPECT_EQ(&link.get_io_context(), &owner.get_io_context());
    EXPECT_EQ(link.cache_dir(), test_state_dir() + "/reports");

    auto& server = link.get_server_connection();
    {
        sent_commands_t sent(connector);
        server.send_sysinfo_start("r1");
        server.send_sysinfo_progress("r1", 40);
        server.send_sysinfo_ok("r1", "0123abcd");
        server.send_sysinfo_fail("r2", "no archive");
        server.send_sysinfo_stop("r2");
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"SYSINFORC START r1", ""}, {"SYSINFORC PROGRESS r1", "40"}, {"SYSINFORC OK r1", "0123abcd"},
            {"SYSINFORC FAIL r2", "no%Sarchive"}, {"SYSINFORC STOP r2", ""}};
        ASSERT_EQ(sent.texts.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(sent.texts[i].rfind(expected[i].first, 0), 0u) << sent.texts[i];
            EXPECT_NE(sent.texts[i].find(expected[i].second), std::string::npos) << sent.texts[i];
        }
    }

    // Only the slots given here hear the requests: the owner's collector would
    // run its script.
    connector.signal_sysinfo_start.disconnect_all_slots();
    connector.signal_sysinfo_stop.disconnect_all_slots();
    std::vector<std::string> requests;
    server.connect_sysinfo_start_requested([&] { requests.push_back("start"); });
    server.connect_sysinfo_stop_requested([&] { requests.push_back("stop"); });
    connector.signal_sysinfo_start();
    connector.signal_sysinfo_stop();
    EXPECT_EQ(requests, (std::vector<std::string>{"start", "stop"}));
}

}  // namespace
