// The connector on the test clock: what each connection result records,
// logs and waits, the single pending reconnection, requested reconnection
// and shutdown; then over real TCP against the management-server test peer:
// registration data, the server's events reaching their services, and the
// reconnection after the server closes.
#include "agent/cache/cert_manager.hpp"
#include "agent/cache/manager.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/core/messages_store.hpp"
#include "agent/core/my_info.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "network/timers/manual_time.hpp"
#include "owner_fixture.hpp"
#include "proto/a2s/periodic_senders.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/tests/server_peer.hpp"
#include "runtime/files/atomic_file.hpp"
#include "test_regex.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <system_error>

using network::proto::a2s::connection_errors;
using network::proto::a2s::connection_event;

namespace {

constexpr std::int64_t ticks_per_second = 100000000;

// An owner on the test clock, configured once.
struct station_t {
    network::timers::manual_time time;
    owner_harness_t h;
    explicit station_t(const zv::QEAgentConfig& config = test_config())
    {
        h.start();
        h.send(config_response(1, config));
        EXPECT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    }
    qe_server_connection_t& connector() { return h.owner->get_server_connection(); }
    qe_my_info_t& my_info() { return h.owner->get_my_info(); }
    // Seconds until the pending reconnection.
    double pending_seconds() { return double(connector().reconnect_pending_ticks()) / ticks_per_second; }
    std::vector<zv::QEError> errors() const
    {
        std::vector<zv::QEError> out;
        for (const auto& r : const_cast<station_t*>(this)->my_info().connection_log())
            if (r.has_error())
                out.push_back(r.error());
        return out;
    }
    std::size_t records(zv::QELog::StateCase kind)
    {
        std::size_t n = 0;
        for (const auto& r : my_info().connection_log())
            n += r.state_case() == kind;
        return n;
    }
};

// An enterprise section in the plain key-value form.
network::proto::cfg::config_t section_of(const std::string& text)
{
    network::proto::cfg::config_t section;
    section.parse(runtime::lstr_t(text), 0);
    return section;
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Each connection result: the error recorded, the line logged and the wait.
TEST(connector, results_record_log_and_wait_by_the_table)
{
    struct row_t {
        unsigned result;
        std::optional<zv::QEError> error;
        const char* line;
        int min, max;
    };
    const row_t rows[] = {
        {1, zv::QE_NETWORK_ERROR, "Info: [Connector] Non fatal error during connection establishment: QE_NETWORK_ERROR", 120, 180},
        {2, zv::QE_NETWORK_ERROR, "Info: [Connector] Non fatal error during connection establishment: QE_NETWORK_ERROR", 120, 180},
        {3, zv::QE_BAD_CERTIFICATE, "Info: [Connector] Non fatal error during connection establishment: QE_BAD_CERTIFICATE", 120, 180},
        {4, zv::QE_REJECTED_NEWBIE, "Info: [Connector] Non fatal error during connection establishment: QE_REJECTED_NEWBIE", 1200, 1200},
        {5, zv::QE_ACCOUNT_EXPIRED, "Notice: [Connector] Account expired!", 300, 600},
        {6, zv::QE_STATION_BLOCKED, "Notice: [Connector] Account blocked temporary!", 300, 600},
        {7, zv::QE_ALREADY_LOGGED_IN, "Info: [Connector] Non fatal error during connection establishment: QE_ALREADY_LOGGED_IN", 120, 180},
        {8, zv::QE_BAD_CREDENTIALS, "Info: [Connector] Non fatal error during connection establishment: QE_BAD_CREDENTIALS", 120, 180},
        {9, zv::QE_NETWORK_ERROR, "Info: [Connector] Non fatal error during connection establishment: QE_NETWORK_ERROR", 120, 180},
        {10, zv::QE_NETWORK_ERROR, "Info: [Connector] Non fatal error during connection establishment: QE_NETWORK_ERROR", 120, 180},
        {11, std::nullopt, nullptr, 120, 180},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        station_t s;
        s.h.sink->lines.clear();
        s.connector().on_connected(static_cast<connection_errors>(row.result), "why");
        EXPECT_TRUE(s.h.has_line("Debug: [Connector] on_connected result: " + std::to_string(row.result) + ": why"));
        if (row.error)
            EXPECT_EQ(s.errors(), std::vector<zv::QEError>{*row.error});
        else
            EXPECT_TRUE(s.errors().empty());
        if (row.line)
            EXPECT_TRUE(s.h.has_line(row.line)) << testing::PrintToString(s.h.sink->lines);
        else
            EXPECT_TRUE(s.h.lines_with("Non fatal error").empty());
        EXPECT_GE(s.pending_seconds(), row.min);
        EXPECT_LE(s.pending_seconds(), row.max);
        // The pause is recorded in milliseconds.
        ASSERT_FALSE(s.my_info().connection_log().empty());
        EXPECT_EQ(s.my_info().connection_log().back().paused_ms(), std::uint32_t(s.pending_seconds() * 1000));
    }
}

// The delays spread evenly over their window, both bounds included: each
// tenth of the window gets its share of the draws and the mean sits in the
// middle.
TEST(connector, reconnection_delays_spread_over_their_window)
{
    seed_reconnect_random(20261227);
    for (const auto& [min, max] : {std::pair{120, 180}, std::pair{300, 600}}) {
        SCOPED_TRACE(max);
        constexpr int draws = 6000;
        const int values = max - min + 1;
        const auto tenth = [&](int delay) { return (delay - min) * 10 / values; };
        std::vector<int> got(10), want(10);
        for (int v = min; v <= max; ++v)
            want[tenth(v)] += draws / values;
        std::set<int> seen;
        double sum = 0;
        for (int i = 0; i < draws; ++i) {
            const int delay = random_reconnect_timeout(min, max);
            ASSERT_GE(delay, min);
            ASSERT_LE(delay, max);
            ++got[tenth(delay)];
            seen.insert(delay);
            sum += delay;
        }
        EXPECT_TRUE(seen.count(min) && seen.count(max));
        EXPECT_GT(seen.size(), std::size_t(values) * 9 / 10);
        for (int t = 0; t < 10; ++t)
            EXPECT_NEAR(got[t], want[t], want[t] / 4) << "tenth " << t;
        EXPECT_NEAR(sum / draws, (min + max) / 2.0, (max - min) / 50.0);
    }
}

// Only one wait is pending: a later failure or a violation replaces the
// expiry, and the superseded waits never reconnect.
TEST(connector, one_reconnection_wait_at_most)
{
    station_t s;
    s.connector().on_connected(connection_errors::unable_to_connect, "");
    s.connector().on_connected(connection_errors::newbie_rejected, "");
    EXPECT_EQ(s.connector().reconnect_pending_ticks(), 1200 * ticks_per_second);
    s.connector().on_violation("bad");
    EXPECT_TRUE(s.h.has_line("Error: [Connector] Got VIOLATION: bad"));
    EXPECT_GE(s.pending_seconds(), 120);
    EXPECT_LE(s.pending_seconds(), 180);
    const auto due = s.connector().reconnect_pending_ticks();
    s.time.advance(due - ticks_per_second);
    s.h.settle();
    EXPECT_TRUE(s.h.lines_with("[Connector] Reconnecting").empty());
    s.time.advance(ticks_per_second);
    // Without connection settings the attempt fails at once; what matters is
    // that exactly one attempt was made.
    s.h.run_until([&] { return !s.h.lines_with("[Connector] Reconnecting").empty(); });
    s.time.advance(1300 * ticks_per_second);
    s.h.settle();
    EXPECT_EQ(s.h.lines_with("Debug: [Connector] Reconnecting").size(), 1u);
}

// A loss of connection reconnects after 120..180 s, after 1 s when the agent
// asked for it (recorded once as such), and not at all while shutting down;
// shutdown while not connected completes at once.
TEST(connector, losses_requested_reconnection_and_shutdown)
{
    {
        station_t s;
        int disconnected = 0;
        s.connector().signal_disconnected.connect([&] { ++disconnected; });
        s.connector().on_connected(connection_errors::none, "ok");
        s.connector().on_connection_progress(connection_event::disconnected);
        EXPECT_EQ(disconnected, 1);
        EXPECT_EQ(s.errors(), std::vector<zv::QEError>{zv::QE_NETWORK_ERROR});
        EXPECT_GE(s.pending_seconds(), 120);
        EXPECT_LE(s.pending_seconds(), 180);

        s.connector().on_connected(connection_errors::none, "ok");
        s.connector().reconnect();
        s.h.settle();
        s.connector().on_connection_progress(connection_event::disconnected);
        EXPECT_EQ(s.connector().reconnect_pending_ticks(), ticks_per_second);
        s.connector().on_connected(connection_errors::none, "ok");
        s.connector().on_connection_progress(connection_event::disconnected);
        EXPECT_EQ(s.errors(), (std::vector<zv::QEError>{zv::QE_NETWORK_ERROR, zv::QE_SERVER_REQUESTED_RECONNECT,
                                                         zv::QE_NETWORK_ERROR}));
        EXPECT_GE(s.pending_seconds(), 120);
    }
    {
        station_t s;
        bool done = false;
        s.connector().shutdown([&] { done = true; });
        EXPECT_TRUE(done);
        const auto pauses = s.records(zv::QELog::kPausedMs);
        s.connector().on_connected(connection_errors::unable_to_connect, "");
        s.connector().on_violation("x");
        s.connector().on_connected(connection_errors::none, "ok");
        s.connector().on_connection_progress(connection_event::disconnected);
        EXPECT_FALSE(s.connector().reconnect_pending());
        EXPECT_EQ(s.records(zv::QELog::kPausedMs), pauses);
    }
}

// A loss ends with one wait: a violation of the session armed it already;
// a loss before the log-in leaves the wait to the attempt's result.
TEST(connector, one_wait_per_lost_connection)
{
    station_t s;
    auto& c = s.connector();
    c.on_connected(connection_errors::none, "ok");
    s.h.sink->lines.clear();
    c.on_violation("bad");
    const auto due = c.reconnect_pending_ticks();
    c.on_connection_progress(connection_event::disconnected);
    EXPECT_EQ(c.reconnect_pending_ticks(), due);
    EXPECT_EQ(s.h.lines_with("Debug: [Connector] Will try to reconnect after: ").size(), 1u);

    c.on_connection_progress(connection_event::connected);
    const auto pauses = s.records(zv::QELog::kPausedMs);
    c.cancel_reconnect_timer();
    c.on_connection_progress(connection_event::disconnected);
    EXPECT_FALSE(c.reconnect_pending());
    c.on_connected(connection_errors::negotiation_error, "unexpected disconnect");
    EXPECT_TRUE(c.reconnect_pending());
    EXPECT_EQ(s.records(zv::QELog::kPausedMs), pauses + 1);
}

// The delay drawn for a reconnection is logged only when its wait is armed:
// after a lost connection, not after a disconnect order (neither for the loss
// that follows nor for a late violation).
TEST(connector, a_drawn_delay_is_logged_only_when_its_wait_is_armed)
{
    for (const bool ordered_off : {false, true}) {
        SCOPED_TRACE(ordered_off ? "disconnect order" : "lost connection");
        station_t s;
        auto& c = s.connector();
        c.on_connected(connection_errors::none, "ok");
        if (ordered_off)
            c.disconnect();
        s.h.sink->lines.clear();
        c.on_connection_progress(connection_event::disconnected);
        if (ordered_off)
            c.on_violation("late");
        const auto lines = s.h.lines_with("Reconnection timeout is set to ");
        EXPECT_EQ(c.reconnect_pending(), !ordered_off);
        if (ordered_off) {
            EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Debug: [Connector] Reconnection timeout is set to " +
                                    std::to_string(static_cast<int>(s.pending_seconds())) + " seconds");
        }
    }
}

// Progress events: the transport connected and the approval wait are recorded
// and reported; other events are only logged.
TEST(connector, progress_events_reach_the_state_report)
{
    station_t s;
    s.h.received.clear();
    s.connector().on_connection_progress(connection_event::connected);
    s.connector().on_connection_progress(connection_event::newbie);
    s.connector().on_connection_progress(connection_event::authorized);
    EXPECT_EQ(s.records(zv::QELog::kConnectedOk), 1u);
    s.time.advance(std::chrono::milliseconds(300));
    ASSERT_TRUE(s.h.run_until([&] { return !s.h.received_with(out_t::MY_INFO_NOTIFICATION).empty(); }));
    const auto info = s.h.received_with(out_t::MY_INFO_NOTIFICATION).back().info();
    EXPECT_TRUE(info.has_pending_on_server());
    EXPECT_TRUE(info.has_station());
    EXPECT_TRUE(s.h.has_line("Debug: [Connector] Connection progress event: 2"));
}

namespace {

// The test configuration with the station's GOST files in `dir` (its cache
// directory too, for the server-format key).
zv::QEAgentConfig gost_config(const std::string& dir, bool mesh_server)
{
    auto config = test_config();
    config.set_var_lib_dir(dir);
    config.set_mesh_server(mesh_server);
    config.set_gost_key_path(dir + "/agent.key");
    config.set_gost_certificate_path(dir + "/agent.pem");
    config.set_gost_ca_path(dir + "/ca.pem");
    return config;
}

// The daemon's connect order for the test peer, as station-7 with "pw".
zv::QEConnection order_for(const server_peer_t& peer)
{
    zv::QEConnection order;
    order.set_server("127.0.0.1:" + std::to_string(peer.port()));
    order.set_certificate(file_text(peer.certificate_file()));
    order.set_login("station-7");
    order.set_password("pw");
    return order;
}

// The log-in; what the configuration manager asks for at the first log-in
// and on a group change, answered with empty sections (an empty network
// section is ignored).
const std::vector<std::string> session_lines = {"session", "expect OFFLINEDONE %Z", "expect ~SFTPVFSLIST .*"};
const std::string empty_tree = R"({"mstr":["r"],"slav":{"r":{"attr":{}}}})";
const std::vector<std::string> manager_requests = {
    "expect GETCONFIG 145", "body " + empty_tree, "send CONFIG 0x1 145", "expect GETCONFIG 30", "body " + empty_tree,
    "send CONFIG 0x2 30",   "expect GETCONFIG 39", "body " + empty_tree, "send CONFIG 0x3 39", "expect GETRIGHTS",
    "send RIGHTS 2 1 1 0x5 0", "expect GETMYSCHEDULE", "send SCHEDULE 0"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> logged_in = session_lines + manager_requests;

// The configuration manager's requests, the agent section answered with
// these settings.
std::vector<std::string> requests_with_agent_section(const std::string& attributes)
{
    auto lines = manager_requests;
    const auto at = std::find(lines.begin(), lines.end(), "expect GETCONFIG 30") + 1;
    *at = R"(body {"mstr":["r"],"slav":{"r":{"attr":{)" + attributes + "}}}}";
    return lines;
}

std::vector<std::string> logged_in_with_agent_section(const std::string& attributes)
{
    return session_lines + requests_with_agent_section(attributes);
}

}  // namespace

// One enabled log job every 10 minutes, as SCHEDULE carries it.
const std::string one_job_schedule =
    "6 Job State 7 1 %Z 1 Action Class 7 0 log_job_t 0 Action Name 7 0 backup 0 Action Log 7 0 done 0 "
    "Time Class 7 0 every_N_mins_job_t 0 Time Every 7 1 %Z 10";

// The server's events over a real connection reach the services that act on
// them; when the server closes, the loss is reported and the next attempt
// starts inside the 120..180 s window.
TEST(connector, server_events_reach_their_services_and_a_loss_reconnects)
{
    const std::string tree = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":["a","b"]}}}})";
    // After the group change the same schedule comes again.
    auto regrouped = requests_with_agent_section(R"("showSrvMessages":["1"])");
    std::replace(regrouped.begin(), regrouped.end(), std::string("send SCHEDULE 0"), "send SCHEDULE " + one_job_schedule);
    server_peer_t peer(logged_in_with_agent_section(R"("showSrvMessages":["1"])") + std::vector<std::string>{
                                       "expect GETCONFIG 52", "body " + tree, "send CONFIG 0x10 52",
                                       "expect GETRIGHTS", "send RIGHTS 2 1 1 0x5 0", "expect GETMYSCHEDULE",
                                       "send SCHEDULE " + one_job_schedule, "send SYSINFO START", "send SYSINFO STOP",
                                       // no support-report script on this host
                                       "expect ~SYSINFORC FAIL [0-9]+\\.tgz .*", "send ACCEPTED",
                                       "send PING 1", "expect ~PONG 1 [0-9]+",
                                       "send QESKAN QESkanPaths%S/nonexistent-a x",
                                       "send QESKAN QESkanPaths%S/nonexistent-b x",
                                       "send ADMINMESSAGE x url text - y lu lt hello 1700000000",
                                       "send ADMINMESSAGE x url text - y lu lt hello",
                                       "body GEN.StationID=st-1\\r\\nGEN.StationName=box",
                                       "send MESSAGE id-1 subj text 99 {now}",
                                       "send PGROUPCHANGED x"} +
                       regrouped +
                       std::vector<std::string>{"send BREAKSCAN 1", "send PING 2", "expect ~PONG 2 [0-9]+", "close"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    std::vector<unsigned> components;
    int connected = 0, group_changed = 0, disconnected = 0;
    std::vector<std::string> station_ids;
    int rights = 0, sysinfo_start = 0, sysinfo_stop = 0;
    c.signal_connected.connect([&] {
        ++connected;
        c.send_get_config(52);
        c.send_get_rights();
        c.send_get_schedule();
    });
    c.signal_rights.connect([&](const rights::rights_t&) { ++rights; });
    c.signal_sysinfo_start.connect([&] { ++sysinfo_start; });
    c.signal_sysinfo_stop.connect([&] { ++sysinfo_stop; });
    c.signal_station_id.connect([&](const std::string& id) { station_ids.push_back(id); });
    c.signal_component_config.connect([&](unsigned component, const network::proto::cfg::config_t&) {
        components.push_back(component);
    });
    c.signal_group_changed.connect([&] { ++group_changed; });
    c.signal_disconnected.connect([&] { ++disconnected; });
    auto& store = s.h.owner->get_server_messages_store();
    std::vector<qe::Notification> stored;
    store.notifications_added.connect([&](const qe_server_messages_store_t::notifications_t& batch) {
        stored.insert(stored.end(), batch.begin(), batch.end());
    });

    c.on_connect_request(order_for(peer));
    ASSERT_TRUE(s.h.run_until([&] { return disconnected > 0 && peer.finished() && !stored.empty(); },
                              std::chrono::seconds(30)))
        << peer.trace();
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(station_ids, std::vector<std::string>{"station-7"});
    EXPECT_EQ(components, (std::vector<unsigned>{145, 30, 39, 52, 145, 30, 39}));
    EXPECT_EQ(group_changed, 1);
    EXPECT_EQ(rights, 3);
    EXPECT_EQ(std::make_pair(sysinfo_start, sysinfo_stop), std::make_pair(1, 1));
    EXPECT_EQ(s.h.owner->get_scheduler().periodic_jobs().size(), 1u);
    EXPECT_TRUE(s.h.has_line("Debug: [Connector] Got new schedule"));
    EXPECT_TRUE(s.h.lines_with("[Connector] Got new config for component: 52").size() == 1);

    // Two scans wait for the scanning service, which the daemon was asked
    // for once; BREAKSCAN 1 cancels both, gone with their completions, and
    // the daemon hears that scanning began and ended cancelled.
    EXPECT_TRUE(s.h.run_until([&] { return c.running_server_scans() == 0; }));
    EXPECT_EQ(s.h.owner->get_scanner().task_count(), 0u);
    EXPECT_EQ(s.h.received_with(out_t::GET_LUMBRA_REQUEST).size(), 1u);
    const auto notes = s.h.received_with(out_t::QESKAN_NOTIFICATION);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_FALSE(notes[0].has_error());
    EXPECT_EQ(notes[1].error().code(), zv::EC_CANCELED);

    // Nine parameters are a message, eight are not; "-" leaves the logo unset.
    ASSERT_EQ(store.admin_messages().size(), 1u);
    const auto& admin = store.admin_messages().front();
    EXPECT_EQ(admin.message(), "hello");
    EXPECT_EQ(admin.logotype_url(), "url");
    EXPECT_EQ(admin.link_text(), "lt");
    EXPECT_EQ(admin.acquisition_time(), 1700000000u);
    EXPECT_FALSE(admin.has_logotype_bmp_file());
    EXPECT_TRUE(s.h.has_line("Error: [Connector] Invalid number of admin message parameters: 8"));
    ASSERT_EQ(stored.size(), 1u);
    const auto& note = stored[0];
    EXPECT_EQ(note.uuid(), "id-1");
    EXPECT_EQ(note.server(), "tcp://127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(note.type(), qe::QE_ALERT_TYPE_NONE);
    EXPECT_EQ(note.station_id(), "st-1");
    EXPECT_EQ(note.station_name(), "box");
    EXPECT_EQ(note.station_ip(), "");
    EXPECT_GT(note.timestamp(), 1700000000u);

    // The loss: recorded, and the next attempt inside the window.
    EXPECT_EQ(s.errors(), std::vector<zv::QEError>{zv::QE_NETWORK_ERROR});
    const double wait = s.pending_seconds();
    EXPECT_GE(wait, 120);
    EXPECT_LE(wait, 180);
    const auto attempts = s.records(zv::QELog::kConnecting);
    s.time.advance(c.reconnect_pending_ticks());
    EXPECT_TRUE(s.h.run_until([&] { return s.records(zv::QELog::kConnecting) == attempts + 1; }));
}

// Shutdown while connected: the completion runs when the loss arrives, after
// the loss was signalled and recorded, and nothing is scheduled.
TEST(connector, shutdown_while_connected_completes_on_the_loss)
{
    server_peer_t peer(session_lines + std::vector<std::string>{"expect GETCONFIG 145", "expect STOP", "close"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    int disconnected = 0;
    c.signal_disconnected.connect([&] { ++disconnected; });
    EXPECT_FALSE(c.session_authenticated());
    c.on_connect_request(order_for(peer));
    ASSERT_TRUE(s.h.run_until([&] { return c.is_connected(); }, std::chrono::seconds(30))) << peer.trace();
    // The peer's signature matched the certificate of the connect order.
    EXPECT_TRUE(c.session_authenticated());
    bool done = false;
    c.shutdown([&] {
        done = true;
        EXPECT_EQ(disconnected, 1);
    });
    EXPECT_FALSE(done);
    ASSERT_TRUE(s.h.run_until([&] { return done && peer.finished(); }, std::chrono::seconds(30))) << peer.trace();
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_FALSE(c.session_authenticated()) << "the proof ends with the session";
    EXPECT_FALSE(c.reconnect_pending());
    EXPECT_EQ(s.records(zv::QELog::kPausedMs), 0u);
}

// Credentials: GOAWAY in any letter case changes nothing; a grant replaces
// the station's login and is announced; the password is never logged.
TEST(connector, credentials_from_the_server)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    c.connection_settings().apply_connect_request(order_for(peer));
    std::vector<std::string> ids;
    c.signal_station_id.connect([&](const std::string& id) { ids.push_back(id); });
    for (const char* word : {"GOAWAY", "goaway", "GoAwAy"}) {
        s.h.sink->lines.clear();
        c.on_credentials(word, "secret-1");
        EXPECT_TRUE(s.h.has_line("Error: [Connector] Got GOAWAY from QE server")) << word;
        EXPECT_EQ(c.get_station_id(), "station-7");
    }
    EXPECT_TRUE(ids.empty());
    c.on_credentials("station-9", "secret-2");
    EXPECT_EQ(c.get_station_id(), "station-9");
    EXPECT_EQ(ids, std::vector<std::string>{"station-9"});
    EXPECT_TRUE(s.h.lines_with("secret-").empty());
}

// Administrator messages: the parameter count, the logo's "-" and base64
// forms; a scan-cancel mask reaches the scheduler (2) and the server's scans (1).
TEST(connector, admin_messages_and_break_scan_masks)
{
    station_t s;
    auto& c = s.connector();
    const auto& store = s.h.owner->get_server_messages_store();
    struct row_t {
        const char* text;
        bool stored;
        std::optional<std::string> logo;
        bool bad_logo;
    };
    const row_t rows[] = {
        {"0 url text - 4 lu lt hello 17", true, std::nullopt, false},
        {"0 url text aGk= 4 lu lt hello 17", true, std::string("hi"), false},
        {"0 url text aGk 4 lu lt hello 17", true, std::nullopt, true},
        {"0 url text a=k= 4 lu lt hello 17", true, std::nullopt, true},
        {"0\turl text aGVsbG8h 4 lu lt hello 17", true, std::string("hello!"), false},
        {"0 url text - 4 lu lt hello", false, std::nullopt, false},
    };
    // A time that is not wholly a decimal number fails the message.
    for (const char* time : {"17x", "0x11", "abc", "1.5"}) {
        SCOPED_TRACE(time);
        const auto before = store.admin_messages().size();
        EXPECT_ANY_THROW(c.on_admin_message(std::string("0 url text - 4 lu lt hello ") + time));
        EXPECT_EQ(store.admin_messages().size(), before);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        s.h.sink->lines.clear();
        const auto before = store.admin_messages().size();
        c.on_admin_message(row.text);
        ASSERT_EQ(store.admin_messages().size(), before + (row.stored ? 1 : 0));
        EXPECT_EQ(s.h.has_line("Error: [Connector] Cannot decode logotype_bmp_file"), row.bad_logo);
        if (!row.stored) {
            EXPECT_TRUE(s.h.has_line("Error: [Connector] Invalid number of admin message parameters: 8"));
            continue;
        }
        const auto& m = store.admin_messages().back();
        EXPECT_EQ(m.has_logotype_bmp_file(), row.logo.has_value());
        if (row.logo) {
            EXPECT_EQ(m.logotype_bmp_file(), *row.logo);
        }
        EXPECT_EQ(m.acquisition_time(), 17u);
    }

    // Mask 2 reaches the scheduler's scan tasks only: the server's two
    // scans stay; mask 1 cancels them, each completion removing its entry.
    c.on_scan_request("QESkanPaths /nonexistent-one");
    c.on_scan_request("QESkanPaths /nonexistent-two");
    EXPECT_EQ(c.running_server_scans(), 2u);
    EXPECT_EQ(s.h.owner->get_scanner().task_count(), 2u);
    c.on_break_scan(2);
    s.h.settle();
    EXPECT_EQ(c.running_server_scans(), 2u);
    c.on_break_scan(1);
    EXPECT_TRUE(s.h.run_until([&] { return c.running_server_scans() == 0; }));
    EXPECT_EQ(s.h.owner->get_scanner().task_count(), 0u);
    // A scan request the conversion refuses leaves no entry and no task; an
    // interactive one while another runs is refused by the scanner.
    c.on_scan_request("ScanFixed maybe");
    EXPECT_EQ(c.running_server_scans(), 0u);
    EXPECT_EQ(s.h.lines_with("Warning: [Connector] Cannot process scan request: ").size(), 1u);
    std::vector<std::string> sent;
    c.command_sink = [&](const network::proto::a2s::sh_async_cmd& command) {
        std::string text;
        command->build_cmd().copy_to(text);
        sent.push_back(text.substr(0, text.find('\r')));
    };
    c.on_scan_request("QESkanPaths /nonexistent-one");
    c.on_scan_request("QESkanPaths /nonexistent-two ScanInteractive 1");
    EXPECT_EQ(c.running_server_scans(), 1u);
    EXPECT_EQ(s.h.owner->get_scanner().task_count(), 1u);
    EXPECT_EQ(s.h.lines_with("Warning: [Connector] Cannot process scan request: ").size(), 2u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].rfind("ISCANSTATE FAILED ", 0) == 0 && sent[0].size() > 5 &&
                sent[0].substr(sent[0].size() - 5) == " busy")
        << sent[0];
}

// Successful results: the traits follow the server's version once (written,
// announced), the station identifier is announced only when it changed.
TEST(connector, successful_results_update_traits_and_station_once)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    // A mesh server with GOST files: each log-in has the certificate
    // manager make (then reuse) the station's key and ask for its signature.
    temp_dir_t keys;
    station_t s(gost_config(keys.path(), true));
    auto& c = s.connector();
    c.connection_settings().apply_connect_request(order_for(peer));
    // SIGNCERT is built only inside a session (its MAC): told by its answer.
    std::vector<std::string> answers;
    c.command_sink = [&](const network::proto::a2s::sh_async_cmd& command) {
        answers.push_back(command->reply_name());
    };
    int connected = 0, traits = 0;
    std::vector<std::string> ids;
    c.signal_connected.connect([&] { ++connected; });
    c.signal_traits_changed.connect([&] { ++traits; });
    c.signal_station_id.connect([&](const std::string& id) { ids.push_back(id); });
    EXPECT_TRUE(c.get_server_traits().merged_unix_apps());
    // Unconnected, the client knows no version: below 3.12.
    c.on_connected(connection_errors::none, "ok");
    c.on_connected(connection_errors::none, "ok");
    EXPECT_EQ(connected, 2);
    EXPECT_EQ(traits, 1);
    EXPECT_FALSE(c.get_server_traits().merged_unix_apps());
    EXPECT_EQ(ids, std::vector<std::string>{"station-7"});
    EXPECT_FALSE(c.reconnect_pending());
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "SIGNEDCERT"), 2)
        << testing::PrintToString(s.h.lines_with("[Cert Manager]"));
    struct stat key {};
    ASSERT_EQ(::stat((keys.path() + "/zrvcsd.pri").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    EXPECT_EQ(s.h.lines_with("[Cert Manager] QE GOST key").size(), 2u)
        << testing::PrintToString(s.h.lines_with("Cert Manager"));
    qe::cache::store_t reread;
    reread.set_cache_directory(keys.path());
    ASSERT_TRUE(reread.state()->has_server_traits());
    EXPECT_FALSE(reread.state()->server_traits().merged_unix_apps());
}

// The daemon's orders: a connect order without certificate is answered with
// its error; a disconnect order answers, drops the server-bound state and
// stops reconnection until the next connect order.
TEST(connector, connect_and_disconnect_orders)
{
    temp_dir_t keys;
    station_t s(gost_config(keys.path(), false));
    for (const char* name : {"/agent.pem", "/agent.key"})
        std::ofstream(keys.path() + name) << "x";
    auto& c = s.connector();
    s.h.received.clear();
    c.on_connect_request(zv::QEConnection());
    ASSERT_TRUE(s.h.run_until([&] { return !s.h.received_with(out_t::CONNECT_TO_QE_RESPONSE).empty(); }));
    const auto answer = s.h.received_with(out_t::CONNECT_TO_QE_RESPONSE).front();
    EXPECT_TRUE(answer.has_error());
    EXPECT_NE(answer.error().what().find("No server certificate provided"), std::string::npos)
        << answer.DebugString();

    c.on_connected(connection_errors::unable_to_connect, "");
    ASSERT_TRUE(c.reconnect_pending());
    c.disconnect();
    EXPECT_FALSE(c.reconnect_pending());
    ASSERT_TRUE(s.h.run_until([&] { return !s.h.received_with(out_t::DISCONNECT_FROM_QE_RESPONSE).empty(); }));
    // The mesh certificate and key go with the server.
    EXPECT_FALSE(std::filesystem::exists(keys.path() + "/agent.pem"));
    EXPECT_FALSE(std::filesystem::exists(keys.path() + "/agent.key"));
    EXPECT_TRUE(s.h.has_line("Debug: [Cert Manager] Mesh certificates are successfully deleted"));
    c.on_connection_progress(connection_event::disconnected);
    EXPECT_FALSE(c.reconnect_pending()) << "no reconnection after a disconnect order";
}

// A FindRetry or FindTimeout text that is no number counts as absent, with a
// warning: the section is stored, and a throw would end every start.
TEST(connector, bad_discovery_texts_are_ignored_with_a_warning)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    auto order = order_for(peer);
    order.set_server("127.0.0.1:1");
    c.connection_settings().apply_connect_request(order);
    for (const char* text : {"FindRetry x FindTimeout 5", "FindRetry 5 FindTimeout -1", "FindRetry 99999999999"}) {
        SCOPED_TRACE(text);
        network::proto::cfg::config_t section;
        section.parse(runtime::lstr_t(std::string(text)), 0);
        s.h.owner->get_enterprise_config().set_network_config(section);
        s.h.sink->lines.clear();
        EXPECT_NO_THROW(c.connect());
        EXPECT_EQ(s.h.lines_with("Warning: [Connector] Ignoring invalid Find").size(), 1u)
            << testing::PrintToString(s.h.sink->lines);
    }
}

// Every pass hands the client the environment report's period from the
// enterprise sections (the unix agent section before the agent section), in
// minutes; switched off, no storage and the period 0.
TEST(connector, environment_report_follows_the_enterprise_sections)
{
    station_t s;
    const auto& sender = *s.connector().get_a2s_client()->environment_sender();
    EXPECT_EQ(sender.period(), 0);
    constexpr std::int64_t minute = runtime::time::ticks_per_minute;
    struct row_t {
        bool unix_agent;
        const char* text;
        std::int64_t period;
    };
    const row_t rows[] = {
        {false, "EnvironmentEnable 1 EnvironmentPeriod 30", 30 * minute},
        {false, "EnvironmentPeriod 30", 0},
        {false, "EnvironmentEnable 1 EnvironmentPeriod 30", 30 * minute},
        {true, "EnvironmentEnable 1 EnvironmentPeriod 7", 7 * minute},
        {true, "EnvironmentEnable 1 EnvironmentPeriod 18446744073709551615",
         std::numeric_limits<std::int64_t>::max() / minute * minute},
        {true, "EnvironmentEnable 0 EnvironmentPeriod 7", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.unix_agent)
            s.h.owner->reconfigure_unix_agent(section_of(row.text));
        else
            s.h.owner->reconfigure_agent(section_of(row.text));
        EXPECT_EQ(sender.period(), row.period);
    }
}

// With the environment report on, a category the server confirms is kept in
// the State under the server's name, and stays through the reset of
// server-bound state.
TEST(connector, confirmed_environment_digests_reach_the_state)
{
    server_peer_t peer(logged_in_with_agent_section(R"("EnvironmentEnable":["1"],"EnvironmentPeriod":["60"])") +
                       std::vector<std::string>{"expect ~FLATENV hw [0-9a-f]{32} sw .*", "send FLATENVRC sw X%SY",
                                                "send PING 1", "expect ~PONG 1 [0-9]+", "close"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    std::string server;
    c.signal_connected.connect([&] { server = c.get_server(); });
    c.on_connect_request(order_for(peer));
    ASSERT_TRUE(s.h.run_until([&] { return !server.empty(); }, std::chrono::seconds(30))) << peer.trace();
    // The sender's first pass follows its start by a few seconds.
    const auto& sender = *c.get_a2s_client()->environment_sender();
    int polls = 0;
    ASSERT_TRUE(s.h.run_until(
        [&] {
            if (sender.running() && polls < 70 && ++polls % 10 == 0)
                s.time.advance(std::chrono::seconds(10));
            return peer.finished();
        },
        std::chrono::seconds(30)))
        << peer.trace();
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    auto& store = s.h.owner->get_cache_manager().store();
    store.reset_server_state();
    const auto& servers = store.state()->env_storage().storage();
    ASSERT_EQ(servers.count(server), 1u) << server;
    EXPECT_EQ(servers.at(server).entry().at(1), "X Y");
}

// Each report operation queues the command of its keyword on the client.
TEST(connector, report_operations_build_their_commands)
{
    station_t s;
    auto& c = s.connector();
    std::vector<std::string> words;
    c.command_sink = [&](const network::proto::a2s::sh_async_cmd& command) {
        std::string text;
        command->build_cmd().copy_to(text);
        words.push_back(text.substr(0, text.find_first_of(" \r")));
    };
    c.send_get_config(145);
    c.send_get_rights();
    c.send_get_schedule();
    c.send_c_start(7, zv::APP_CONFIGD, "a", "b");
    c.send_c_start(7, zv::APP_TALVID, "a", "b");  // no code below 3.62: nothing sent
    c.send_c_end(7);
    c.send_station_link("l", true);
    c.send_virus_bases("v");
    c.send_base_status("b");
    c.send_agent_status("a");
    c.send_installed("i");
    c.send_modules("m");
    c.send_iscan_state("1", "2", "3");
    c.send_iscan_stat("1", "2");
    c.send_sysinfo_start("r");
    c.send_sysinfo_stop("r");
    c.send_sysinfo_ok("r", "t");
    c.send_sysinfo_fail("r", "t");
    c.send_sysinfo_progress("r", 50);
    c.send_save_configdiff(12, network::proto::cfg::config_t(), nullptr);
    c.send_update_download("10-zrvbases", 7, 1, {'1'}, nullptr, nullptr);
    c.send_product_state({}, true);
    c.send_product_state({}, false);
    EXPECT_EQ(words, (std::vector<std::string>{"GETCONFIG", "GETRIGHTS", "GETMYSCHEDULE", "CSTART", "CEND", "STATIONLINK",
                                               "VIRUSBASES", "BASESTATUS", "AGENTSTATUS", "INSTALLED", "MODULES",
                                               "ISCANSTATE", "ISCANSTAT", "SYSINFORC", "SYSINFORC", "SYSINFORC",
                                               "SYSINFORC", "SYSINFORC", "SAVECONFIGDIFF", "ARQ_UPDATE", "ANF_STATE",
                                               "PRODUCTSTATUS"}));
}

// Update offers and forced updates reach the updater only from a session
// whose server proved its key; otherwise a Warning, and the updater never
// hears of them (it would log that updates are not allowed).
TEST(connector, update_orders_need_an_authenticated_session)
{
    station_t s;
    auto& c = s.connector();
    ASSERT_FALSE(c.session_authenticated());
    std::vector<network::proto::a2s::file_state_t> files{{"a.vdb", 1, "0cc175b9c0f1b6a831c399e269772661"}};
    c.get_a2s_client()->on_snf_update("10-zrvbases", 7, 1, files, "");
    c.get_a2s_client()->on_force_update(network::proto::a2s::update_all);
    EXPECT_EQ(s.h.lines_with("Warning: [Connector] Update offer ignored: the session's server is not authenticated")
                  .size(),
              1u);
    EXPECT_EQ(s.h.lines_with("Warning: [Connector] Force update ignored: the session's server is not authenticated")
                  .size(),
              1u);
    EXPECT_TRUE(s.h.lines_with("update is not allowed").empty()) << testing::PrintToString(s.h.sink->lines);
}

// The product's directories are the roots of the server's file browsing, as
// the server lists them through the "REAL" file system.
TEST(connector, product_directories_are_registered_for_browsing)
{
    station_t s;
    const auto real = network::proto::sftp::vfs::ctor_real().factory();
    const std::string listing = real->opendir("/");
    std::map<std::string, std::string> roots;
    network::proto::sftp::name_t entry;
    while (real->readdir(listing, entry))
        roots[entry.filename] = entry.longname;
    real->close(listing);
    ASSERT_TRUE(roots.count("etc") && roots.count("opt") && roots.count("var"));
    EXPECT_EQ(roots["opt"].rfind("/opt -> Core directory of Zarvo product", 0), 0u) << roots["opt"];
    EXPECT_EQ(roots["etc"].rfind("/etc -> Directory with configuration files and certificates of Zarvo product", 0), 0u)
        << roots["etc"];
}

// Code look-ups of the traits: the tables for ordinary components, the
// protocol for APP_TALVID (no code while no version is negotiated).
TEST(connector, traits_look_up_codes_and_components)
{
    station_t s;
    const auto& t = s.connector().get_server_traits();
    unsigned code = 0;
    ASSERT_TRUE(t.base_code(zv::APP_CONFIGD, code));
    zv::Application app{};
    EXPECT_TRUE(t.base_application(code, app));
    EXPECT_EQ(app, zv::APP_CONFIGD);
    EXPECT_TRUE(t.current_code(zv::APP_CONFIGD, code));
    EXPECT_FALSE(t.base_code(zv::APP_TALVID, code));
    EXPECT_FALSE(t.current_code(zv::APP_TALVID, code));
    EXPECT_FALSE(t.base_application(156, app));
}

namespace {

// A socket on 127.0.0.1 and a free port: one that counts the datagrams it
// gets, or a listener that never accepts (a silent server).
struct local_socket_t {
    explicit local_socket_t(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            (type == SOCK_STREAM && ::listen(fd, 8) != 0) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("local socket");
        port = ntohs(address.sin_port);
    }
    ~local_socket_t() { ::close(fd); }
    std::size_t datagrams()
    {
        char buffer[2048];
        while (::recv(fd, buffer, sizeof buffer, 0) >= 0)
            ++received;
        return received;
    }
    int fd;
    int port = 0;
    std::size_t received = 0;
};

// Connection events of the connector's client, counted by kind.
struct event_count_t {
    std::map<connection_event, int> n;
    boost::signals2::scoped_connection binding;
    explicit event_count_t(qe_server_connection_t& c)
        : binding(c.get_a2s_client()->on_connection_event.connect([this](connection_event e) { ++n[e]; }))
    {
    }
};

// The connect order of `order_for` with another server text.
zv::QEConnection order_to(const server_peer_t& peer, const std::string& server)
{
    auto order = order_for(peer);
    order.set_server(server);
    return order;
}

// The order of a station without credentials.
zv::QEConnection newcomer_order_for(const server_peer_t& peer)
{
    auto order = order_for(peer);
    order.clear_login();
    order.clear_password();
    return order;
}

bool run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A GOST certificate of `key` named `name`, with the private-key UUID
// extension of the product's certificates.
bool make_certificate(const std::string& key, const std::string& name, const std::string& out)
{
    std::string uuid_hex;
    for (const char ch : std::string("{6f1c2a3e-0000-4000-8000-000000000001}")) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(ch));
        uuid_hex += two;
    }
    return run_command("openssl req -engine gost -x509 -new -key " + key + " -md_gost94 -subj '/CN=" + name +
                       "' -days 30 -addext 2.25.234544263813765240992535767191484679778.3.1.2=DER:" + uuid_hex +
                       " -out " + out);
}

}  // namespace

// FindRetry and FindTimeout shape the server search: five requests a second
// apart to the searched address, then no more.
TEST(connector, find_keys_shape_the_server_search)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    local_socket_t search(SOCK_DGRAM);
    station_t s;
    auto& c = s.connector();
    c.connection_settings().apply_connect_request(order_to(peer, "udp/127.0.0.1:" + std::to_string(search.port)));
    s.h.owner->get_enterprise_config().set_network_config(section_of("FindRetry 5 FindTimeout 1"));
    s.h.settle();  // the reconnection the new section orders
    c.connect();
    ASSERT_TRUE(s.h.run_until([&] { return search.datagrams() == 1; }));
    for (std::size_t n = 2; n <= 5; ++n) {
        SCOPED_TRACE(n);
        s.time.advance(std::chrono::milliseconds(900));
        s.h.settle();
        EXPECT_EQ(search.datagrams(), n - 1) << "a request before its second";
        s.time.advance(std::chrono::milliseconds(100));
        EXPECT_TRUE(s.h.run_until([&] { return search.datagrams() == n; }));
    }
    s.time.advance(std::chrono::seconds(10));
    s.h.settle();
    EXPECT_EQ(search.datagrams(), 5u);
}

// Each failed attempt gives one result, logged and recorded once, and one
// wait: a log-in the server refuses, and a TLS certificate the agent rejects
// (with a Find key set, whose settings keep the certificate check's hook).
TEST(connector, one_result_and_one_wait_per_failed_attempt)
{
    temp_dir_t keys;
    const std::string key = keys.path() + "/server.key";
    const std::string trusted = keys.path() + "/trusted.pem", served = keys.path() + "/served.pem";
    ASSERT_TRUE(run_command("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + key));
    // The same key, so the signature passes; the TLS chain does not.
    ASSERT_TRUE(make_certificate(key, "management server", served));
    ASSERT_TRUE(make_certificate(key, "another server", trusted));
    server_peer_t::options_t tls_options("3.62", "AGENT,CRYPT,FL:VINTARO");
    tls_options.key = key;
    tls_options.cert = served;
    struct row_t {
        const char* name;
        std::vector<std::string> script;
        server_peer_t::options_t options;
        zv::QEError error;
        std::string line;
        int min, max;
    };
    const row_t rows[] = {
        {"refused log-in",
         {"handshake", "expect START", "send CHALLENGE {random}", "login", "send AUTHORIZE goaway Expired", "close"},
         {},
         zv::QE_ACCOUNT_EXPIRED,
         "Notice: [Connector] Account expired!",
         300,
         600},
        {"rejected certificate",
         {"handshake"},
         tls_options,
         zv::QE_BAD_CERTIFICATE,
         "Info: [Connector] Non fatal error during connection establishment: QE_BAD_CERTIFICATE",
         120,
         180},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script, row.options);
        ASSERT_TRUE(peer.started()) << peer.trace();
        station_t s;
        auto& c = s.connector();
        s.h.owner->get_enterprise_config().set_network_config(section_of("FindRetry 2"));
        s.h.settle();
        auto order = order_for(peer);
        if (row.options.cert == served)
            order.set_certificate(file_text(trusted));
        const auto pauses = s.records(zv::QELog::kPausedMs);
        c.on_connect_request(order);
        ASSERT_TRUE(s.h.run_until([&] { return peer.finished() && c.reconnect_pending(); }, std::chrono::seconds(30)))
            << peer.trace();
        s.h.settle();
        EXPECT_EQ(s.errors(), std::vector<zv::QEError>{row.error});
        EXPECT_EQ(s.h.lines_with(row.line).size(), 1u) << testing::PrintToString(s.h.lines_with("[Connector]"));
        EXPECT_EQ(s.h.lines_with("Debug: [Connector] on_connected result: ").size(), 1u);
        EXPECT_EQ(s.h.lines_with("Debug: [Connector] Will try to reconnect after: ").size(), 1u);
        EXPECT_EQ(s.records(zv::QELog::kPausedMs), pauses + 1);
        EXPECT_GE(s.pending_seconds(), row.min);
        EXPECT_LE(s.pending_seconds(), row.max);
    }
}

// A station waiting for approval stays connected: a second connect order
// replaces the first connection, and no wait left from it tears the second
// down or registers again in ten minutes.
TEST(connector, a_station_waiting_for_approval_stays_connected)
{
    const std::vector<std::string> approval = {"handshake", "expect ~NEWBIE .*", "send GOTIT wait"};
    server_peer_t peer(approval + std::vector<std::string>{"accept"} + approval +
                       std::vector<std::string>{"expect-close 120"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    event_count_t events(c);
    const auto order = newcomer_order_for(peer);
    c.on_connect_request(order);
    ASSERT_TRUE(s.h.run_until([&] { return events.n[connection_event::newbie] == 1; }, std::chrono::seconds(30)))
        << peer.trace();
    // The server closes after GOTIT: the loss leaves a reconnection wait.
    ASSERT_TRUE(s.h.run_until([&] { return events.n[connection_event::disconnected] == 1 && c.reconnect_pending(); }))
        << peer.trace();
    c.on_connect_request(order);
    ASSERT_TRUE(s.h.run_until([&] { return s.h.lines_with("] Waiting for approval").size() == 2; },
                              std::chrono::seconds(30)))
        << peer.trace();
    for (int i = 0; i < 20; ++i) {
        s.time.advance(std::chrono::seconds(30));
        c.get_a2s_client()->restart_idle_timer();  // what the server sends meanwhile
        s.h.settle();
    }
    EXPECT_EQ(events.n[connection_event::newbie], 2);
    EXPECT_EQ(s.h.lines_with("Debug: [Connector] Starting connection to: ").size(), 2u);
    EXPECT_FALSE(peer.finished()) << peer.trace();
}

// After a disconnect order no attempt starts until the next connect order:
// not after the failure of the attempt it interrupted, nor after a violation.
TEST(connector, no_attempt_after_a_disconnect_order)
{
    server_peer_t peer({});
    ASSERT_TRUE(peer.started()) << peer.trace();
    local_socket_t silent(SOCK_STREAM);
    station_t s;
    auto& c = s.connector();
    c.on_connect_request(order_to(peer, "127.0.0.1:" + std::to_string(silent.port)));
    s.h.settle();
    c.disconnect();
    for (int i = 0; i < 10 && s.h.lines_with("Debug: [Connector] on_connected result: ").empty(); ++i) {
        s.time.advance(std::chrono::seconds(30));
        s.h.settle();
    }
    ASSERT_FALSE(s.h.lines_with("Debug: [Connector] on_connected result: ").empty());
    EXPECT_FALSE(c.reconnect_pending());
    c.on_violation("late");
    EXPECT_FALSE(c.reconnect_pending());
    s.time.advance(std::chrono::minutes(30));
    s.h.settle();
    EXPECT_EQ(s.h.lines_with("Debug: [Connector] Starting connection to: ").size(), 1u);
}

// SIGTERM, then the daemon closing its end while the stop waits for the
// server: the stop runs once and ends with the first cause's status.
TEST(connector, a_stop_in_progress_is_not_started_again)
{
    // The server never closes: the stop ends when its wait has passed on the test clock.
    server_peer_t peer(session_lines + std::vector<std::string>{"expect GETCONFIG 145", "expect STOP",
                                                                "expect-close 30"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    c.on_connect_request(order_for(peer));
    ASSERT_TRUE(s.h.run_until([&] { return c.is_connected(); }, std::chrono::seconds(30))) << peer.trace();
    s.h.steps.clear();
    const auto shutdowns = [&] {
        const auto names = s.h.step_names();
        return std::count(names.begin(), names.end(), std::string("shutdown server connection"));
    };
    ::raise(SIGTERM);
    ASSERT_TRUE(s.h.run_until([&] { return shutdowns() == 1; }));
    ::close(s.h.daemon_fd);
    s.h.daemon_fd = -1;
    s.h.settle();
    EXPECT_FALSE(s.h.exit_status) << "the stop still waits for the server";
    s.time.advance(std::chrono::seconds(6));
    ASSERT_TRUE(s.h.run_until([&] { return s.h.exit_status.has_value(); }, std::chrono::seconds(30)))
        << peer.trace();
    EXPECT_EQ(*s.h.exit_status, zv::EC_APP_TERMINATED);
    EXPECT_EQ(shutdowns(), 1);
    EXPECT_EQ(s.h.lines_with("Debug: [Connector] Shutdown requested").size(), 1u);
}

// Orders that change nothing do nothing: the same connect order again keeps
// the session, a disconnect order again disconnects nothing more; each is
// answered.
TEST(connector, orders_that_change_nothing_do_nothing)
{
    server_peer_t peer(session_lines + std::vector<std::string>{"expect GETCONFIG 145", "expect STOP",
                                                                "expect-close 20"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    const auto order = order_for(peer);
    c.on_connect_request(order);
    ASSERT_TRUE(s.h.run_until([&] { return c.is_connected(); }, std::chrono::seconds(30))) << peer.trace();
    int disconnects = 0;
    boost::signals2::scoped_connection counting(
        c.get_a2s_client()->on_before_disconnect.connect([&] { ++disconnects; }));
    for (int i = 0; i < 5; ++i)
        c.on_connect_request(order);
    s.h.settle();
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(c.is_connected());
    EXPECT_FALSE(peer.finished()) << peer.trace();
    for (int i = 0; i < 3; ++i)
        c.disconnect();
    // The client closes 5 s after its STOP.
    s.h.settle();
    EXPECT_EQ(disconnects, 1);
    s.time.advance(std::chrono::seconds(6));
    ASSERT_TRUE(s.h.run_until([&] { return peer.finished(); }, std::chrono::seconds(30))) << peer.trace();
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_TRUE(s.h.run_until([&] {
        return s.h.received_with(out_t::CONNECT_TO_QE_RESPONSE).size() == 6 &&
               s.h.received_with(out_t::DISCONNECT_FROM_QE_RESPONSE).size() == 3;
    }));
}

// The order a station registered with, sent again while its connection is
// up, changes nothing: neither a registered, logged-in station (whose
// settings now hold the granted credentials) nor a new one waiting for
// approval (whose newbie flag was used up) is disconnected or registered
// anew.
TEST(connector, the_order_a_station_registered_with_changes_nothing_again)
{
    struct row_t {
        const char* name;
        std::vector<std::string> script;
        bool logs_in;
    };
    const row_t rows[] = {
        {"registered",
         {"handshake", "expect ~NEWBIE .*", "sealed-body pw", "send GOTIT OK station-7", "expect START",
          "send CHALLENGE {random}", "login station-7", "send AUTHORIZE OK 0 0", "expect-close 30"},
         true},
        {"waiting for approval", {"handshake", "expect ~NEWBIE .*", "send GOTIT wait", "expect-close 30"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script);
        ASSERT_TRUE(peer.started()) << peer.trace();
        station_t s;
        auto& c = s.connector();
        event_count_t events(c);
        auto order = newcomer_order_for(peer);
        order.set_newbie(true);
        c.on_connect_request(order);
        // Logged in, or told to wait for the approval.
        ASSERT_TRUE(s.h.run_until(
            [&] { return row.logs_in ? c.is_connected() : !s.h.lines_with("] Waiting for approval").empty(); },
            std::chrono::seconds(30)))
            << peer.trace();
        s.h.settle();
        const std::string newbie_id = c.get_newbie_id();
        int disconnects = 0;
        boost::signals2::scoped_connection counting(
            c.get_a2s_client()->on_before_disconnect.connect([&] { ++disconnects; }));
        for (int i = 0; i < 3; ++i)
            c.on_connect_request(order);
        s.h.settle();
        EXPECT_EQ(disconnects, 0);
        EXPECT_EQ(s.h.lines_with("Debug: [Connector] Connect order changes nothing").size(), 3u);
        EXPECT_EQ(s.h.lines_with("Debug: [Connector] Starting connection to: ").size(), 1u);
        EXPECT_EQ(events.n[connection_event::newbie], 1);
        EXPECT_EQ(c.get_newbie_id(), newbie_id);
        EXPECT_EQ(c.is_connected(), row.logs_in);
        EXPECT_FALSE(peer.finished()) << peer.trace();
        EXPECT_TRUE(s.h.run_until([&] { return s.h.received_with(out_t::CONNECT_TO_QE_RESPONSE).size() == 4; }));
    }
}

// A connect order whose session must end first connects as soon as it has:
// also when the session was closing already (a violation, then STOP, or the
// server's STOP) and the order names the same server, and whatever wait the
// closing armed.
TEST(connector, a_connect_order_connects_once_the_session_has_ended)
{
    struct row_t {
        const char* name;
        bool violation;
        bool changed;
        bool server_stop = false;
    };
    const row_t rows[] = {
        {"same order while closing", true, false},
        {"another order while closing", true, true},
        {"another order while logged in", false, true},
        {"same order after the server's STOP", false, false, true},
        {"another order after the server's STOP", false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto script = session_lines + std::vector<std::string>{"expect GETCONFIG 145"};
        if (row.violation)
            script.push_back("send VIOLATION refused");
        if (row.server_stop)
            script.push_back("send STOP");
        server_peer_t peer(script + std::vector<std::string>{"expect STOP", "expect-close 20", "accept"} +
                           session_lines);
        ASSERT_TRUE(peer.started()) << peer.trace();
        station_t s;
        auto& c = s.connector();
        int connected = 0;
        c.signal_connected.connect([&] { ++connected; });
        auto order = order_for(peer);
        c.on_connect_request(order);
        ASSERT_TRUE(s.h.run_until([&] { return connected == 1; }, std::chrono::seconds(30))) << peer.trace();
        if (row.violation) {
            ASSERT_TRUE(s.h.run_until([&] { return s.h.has_line("Error: [Connector] Got VIOLATION: refused"); }))
                << peer.trace();
        }
        if (row.server_stop) {
            // The client has answered the server's STOP with its own.
            const std::regex answered("<< [0-9]+ STOP\n");
            ASSERT_TRUE(s.h.run_until([&] { return std::regex_search(peer.trace(), answered); }))
                << peer.trace();
        }
        if (row.changed)
            order.set_encrypt(false);
        c.on_connect_request(order);
        s.h.settle();
        EXPECT_FALSE(c.reconnect_pending());
        // The client closes 5 s after its STOP.
        s.time.advance(std::chrono::seconds(6));
        ASSERT_TRUE(s.h.run_until([&] { return connected == 2; }, std::chrono::seconds(30))) << peer.trace();
        EXPECT_EQ(s.h.lines_with("Debug: [Connector] Starting connection to: ").size(), 2u);
        ASSERT_TRUE(s.h.run_until([&] { return peer.finished(); }, std::chrono::seconds(30))) << peer.trace();
        EXPECT_EQ(peer.status(), 0) << peer.trace();
    }
}

namespace {

// Every cache write fails as on a full disk while one of these lives.
struct full_disk_t {
    full_disk_t()
    {
        runtime::file::test_hooks::after_chunk_hook = [](size_t) {
            throw std::system_error(ENOSPC, std::generic_category(), "write");
        };
    }
    ~full_disk_t() { runtime::file::test_hooks::after_chunk_hook = nullptr; }
    full_disk_t(const full_disk_t&) = delete;
    full_disk_t& operator=(const full_disk_t&) = delete;
};

}  // namespace

// A full disk at start: the first save of the server traits fails, the pass
// goes on and the station logs in; nothing stored is lost.
TEST(connector, a_full_disk_at_start_still_logs_in)
{
    server_peer_t peer(session_lines + std::vector<std::string>{"expect GETCONFIG 145", "expect-close 30"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    {
        // Settings stored by an earlier run, the traits not.
        station_t earlier;
        earlier.connector().connection_settings().apply_connect_request(order_for(peer));
    }
    network::timers::manual_time time;
    owner_harness_t h(true);
    {
        const full_disk_t disk;
        h.start();
        h.send(config_response(1));
        ASSERT_TRUE(h.run_until([&] { return h.owner->configured(); })) << testing::PrintToString(h.lines_with("Error"));
        EXPECT_FALSE(h.lines_with("Error: Cannot write cache store: write: ").empty())
            << testing::PrintToString(h.lines_with("Error"));
        EXPECT_TRUE(h.lines_with("Cannot apply specified configuration").empty());
        EXPECT_TRUE(h.run_until([&] { return h.owner->get_server_connection().is_connected(); },
                                std::chrono::seconds(30)))
            << peer.trace();
    }
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    EXPECT_EQ(reread.state()->connection_settings().server(), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(reread.state()->connection_settings().login(), "station-7");
}

// A full state disk through a whole session: the answers whose handlers
// write the cache (sections, RIGHTS, SCHEDULE) are taken in memory, each
// failed write is an Error with its cause, and the session stays; once writes
// work again the retry saves what was taken.
TEST(connector, a_full_disk_keeps_the_session_and_saves_later)
{
    server_peer_t peer(logged_in + std::vector<std::string>{"send PING 1", "expect ~PONG 1 [0-9]+", "expect-close 300"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    station_t s;
    auto& c = s.connector();
    auto& store = s.h.owner->get_cache_manager().store();
    // The order is stored; the disk fills before the log-in.
    c.on_connect_request(order_for(peer));
    std::optional<full_disk_t> disk(std::in_place);
    ASSERT_TRUE(s.h.run_until([&] { return peer.trace().find("PONG 1") != std::string::npos; },
                              std::chrono::seconds(30)))
        << peer.trace();
    s.h.settle();
    EXPECT_FALSE(peer.finished()) << peer.trace();
    EXPECT_TRUE(c.is_connected());
    EXPECT_TRUE(s.h.lines_with("VIOLATION").empty()) << testing::PrintToString(s.h.lines_with("VIOLATION"));
    const auto errors = s.h.lines_with("Error: ");
    ASSERT_FALSE(errors.empty());
    for (const auto& line : errors)
        EXPECT_EQ(line, "Error: Cannot write cache store: write: No space left on device");
    EXPECT_TRUE(store.state()->has_rights());
    EXPECT_TRUE(store.unsaved());

    disk.reset();
    s.time.advance(qe::cache::manager_t::save_retry_delay);
    ASSERT_TRUE(s.h.run_until([&] { return !store.unsaved(); }));
    qe::cache::store_t reread;
    reread.set_cache_directory(test_state_dir());
    EXPECT_TRUE(reread.state()->has_rights());
    EXPECT_EQ(reread.state()->connection_settings().login(), "station-7");
    EXPECT_TRUE(c.is_connected());
}
