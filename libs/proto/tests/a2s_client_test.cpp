// The agent's client over the whole stack and a stand-in transport: what it
// sends once connected, the check before a command is queued, the forms of
// ACK_RANGE, the SFTP views and the smart disconnect.
#include "proto/a2s/client.hpp"

#include <gtest/gtest.h>

#include "raised.hpp"

#include <algorithm>

#include "a2s_stack.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "runtime/process/switches.hpp"

using namespace network::proto;
using a2s::connection_errors;

namespace {

// A client logged in to a server of protocol `protocol` ("<major> <minor> <capabilities>").
struct client_stack_t : a2s_test::stack_t {
    std::vector<std::string> events;
    std::vector<std::string> progress;  // connection events and identification replies

    explicit client_stack_t(const std::string& protocol, connection_params_t params = {}, bool restricted = false)
    {
        client->on_connected.connect([this](connection_errors code, const char* text) {
            events.push_back("connected " + std::to_string(static_cast<int>(code)) + " " + text);
        });
        client->on_before_disconnect.connect([this] { events.push_back("before disconnect"); });
        client->on_disconnected.connect([this] { events.push_back("disconnected"); });
        client->on_connection_event.connect(
            [this](a2s::connection_event e) { progress.push_back("event " + std::to_string(static_cast<int>(e))); });
        client->on_identification_reply.connect([this](const std::string& t) { progress.push_back("reply " + t); });
        log_in(protocol, std::move(params), restricted);
    }
    // What the client sent after login (the session's NETADDRESS aside).
    std::vector<std::string> own() const
    {
        std::vector<std::string> out;
        const auto all = sent();
        for (size_t i = login_end; i < all.size(); ++i)
            if (all[i].rfind("NETADDRESS ", 0) != 0)
                out.push_back(all[i]);
        return out;
    }
};

}  // namespace

TEST(A2sClient, ConnectSendsOfflineDoneAndTheSftpViews)
{
    struct row_t {
        const char* protocol;
        bool restricted;
        bool full_sftp;
        std::vector<std::string> expected;
    };
    const std::string offline = "OFFLINEDONE %Z\r\n";
    const row_t rows[] = {
        {"2 18 AGENT", false, true, {offline}},
        {"3 10 AGENT", false, true, {offline}},
        {"3 11 AGENT", false, true, {offline, "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n"}},
        {"3 62 AGENT", false, true, {offline, "SFTPVFSLIST APPCTLDB REAL SYSINFO\r\n"}},
        {"3 62 AGENT,FL:POLMIRA", false, true, {offline}},
        {"3 62 AGENT,NOSFTP", false, true, {offline, "SFTPVFSLIST APPCTLDB\r\n"}},
        {"3 62 AGENT", true, true, {offline, "SFTPVFSLIST APPCTLDB\r\n"}},
        {"3 62 AGENT", false, false, {offline, "SFTPVFSLIST APPCTLDB\r\n"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.protocol) + (row.restricted ? " restricted" : "") +
                     (row.full_sftp ? "" : " no browsing"));
        connection_params_t params;
        params.full_sftp = row.full_sftp;
        client_stack_t s(row.protocol, params, row.restricted);
        ASSERT_TRUE(s.client->is_ready());
        EXPECT_EQ(s.own(), row.expected);
        EXPECT_EQ(s.events, (std::vector<std::string>{"connected 0 connected successfully"}));
        EXPECT_EQ(s.client->sftp_registry() != nullptr, row.expected.size() > 1);
        EXPECT_EQ(s.progress, (std::vector<std::string>{"event 0", "event 2", "reply OK 0 0"}));
    }
}

TEST(A2sClient, FailedAttemptRaisesOnConnectedWithItsCode)
{
    auto lower = std::make_shared<fake_transformation_t>();
    auto client = a2s::client::create(lower);
    std::vector<int> codes;
    client->on_connected.connect([&](connection_errors code, const char*) { codes.push_back(static_cast<int>(code)); });
    connection_params_t params;
    params.try_next_server = false;
    client->connect("tcp/127.0.0.1:2193", params);
    lower->io.poll();
    lower->connected(false, "refused");
    lower->io.poll();
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_NE(codes[0], 0);
    EXPECT_TRUE(lower->sent.empty());
}

TEST(A2sClient, RefusedOrUnsupportedCommandsCompleteTrueAndStayOffTheWire)
{
    // A command this server cannot take.
    struct newer_cmd : a2s::simple_async_cmd {
        newer_cmd() : simple_async_cmd("NEWER", "x") {}
        bool is_supported(const a2s::if_command_client_t& c) const override
        {
            return c.proto_major() > 3 || (c.proto_major() == 3 && c.proto_minor() >= 70);
        }
    };
    client_stack_t s("3 62 AGENT,NOQUARANTINE");
    const size_t before = s.lower->sent.size();
    std::vector<std::pair<bool, a2s::delivery_t>> outcomes;
    const auto watch = [&](a2s::sh_async_cmd cmd) {
        struct watched : a2s::async_cmd {
            a2s::sh_async_cmd inner;
            a2s::async_cmd::completion_t done;
            watched(a2s::sh_async_cmd c, decltype(outcomes)& out)
                : inner(std::move(c)),
                  done(*this, [&out](bool ok, a2s::delivery_t how) { out.emplace_back(ok, how); }, "watched")
            {
            }
            network::request_queue build_cmd() const override { return inner->build_cmd(); }
            bool want_reply() const override { return inner->want_reply(); }
            std::string refusal_name() const override { return inner->refusal_name(); }
            bool is_supported(const a2s::if_command_client_t& c) const override { return inner->is_supported(c); }
        };
        return std::make_shared<watched>(std::move(cmd), outcomes);
    };
    s.client->send(watch(a2s::commands::q_change("1")));  // refused: NOQUARANTINE
    s.client->send(watch(std::make_shared<newer_cmd>()));
    s.client->send(nullptr);
    s.run();
    EXPECT_EQ(s.lower->sent.size(), before);
    EXPECT_EQ(outcomes, (std::vector<std::pair<bool, a2s::delivery_t>>{{true, a2s::delivery_t::refused},
                                                                       {true, a2s::delivery_t::unsupported}}));
    EXPECT_EQ(s.client->machine().queued(0), 0u);

    // A refusal word only counts when announced.
    s.client->send(a2s::commands::installed("1"));
    s.run();
    EXPECT_EQ(s.sent().back(), "INSTALLED 1\r\n");
}

TEST(A2sClient, AckRangeForms)
{
    const bool seq_switch = runtime::switches::flag("ZRVCSD_ACK_RANGE_SEQ");
    struct row_t {
        const char* protocol;
        std::string plain, with_switch;
    };
    const row_t rows[] = {
        {"3 0 AGENT", "ACK_RANGE 17 0-7167%S7168\r\n", "ACK_RANGE 17 0-7167%S7168\r\n"},
        {"2 18 AGENT", "ACK_RANGE 17 0-7167%S7168\r\n", "ACK_RANGE 17 0-7167%S7168\r\n"},
        {"3 1 AGENT", "ACK_RANGE\r\n", "ACK_RANGE 17\r\n"},
        {"3 62 AGENT", "ACK_RANGE\r\n", "ACK_RANGE 17\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.protocol);
        client_stack_t s(row.protocol);
        s.client->send_ack_range(std::make_shared<a2s::range_metadata_t>(17, "0-7167 7168"));
        EXPECT_EQ(s.sent().back(), seq_switch ? row.with_switch : row.plain);
    }
    client_stack_t s("3 62 AGENT");
    struct other_t : shaper::metadata_t {
        bool same_entity(const shaper::metadata_t&) const override { return false; }
    };
    const size_t before = s.lower->sent.size();
    EXPECT_THROW(s.client->send_ack_range(std::make_shared<other_t>()), exceptions_namespace::BUG_exception::shell);
    EXPECT_EQ(s.lower->sent.size(), before);
}

TEST(A2sClient, AckRangeThroughTheShaper)
{
    client_stack_t s("3 62 AGENT");
    s.client->shaper()->enqueue_down(s.client, std::make_shared<a2s::range_metadata_t>(5, "0-99 100"), 100,
                                     std::make_shared<const bandwidths_t>());
    const std::string ack = runtime::switches::flag("ZRVCSD_ACK_RANGE_SEQ") ? "ACK_RANGE 5\r\n" : "ACK_RANGE\r\n";
    for (int i = 0; i < 100 && s.sent().back() != ack; ++i)
        s.run();
    EXPECT_EQ(s.sent().back(), ack);
}

TEST(A2sClient, SmartDisconnectRaisesBeforeDisconnectFromAPostedHandlerThenStop)
{
    client_stack_t s("3 62 AGENT");
    s.events.clear();
    s.client->smart_disconnect();
    EXPECT_TRUE(s.events.empty()) << "not from inside the call";
    EXPECT_NE(s.sent().back(), "STOP\r\n");
    std::weak_ptr<a2s::client> weak = s.client;
    s.client.reset();  // the posted handler holds the client
    s.run();
    EXPECT_FALSE(weak.expired() && s.events.empty());
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.front(), "before disconnect");
    EXPECT_EQ(s.sent().back(), "STOP\r\n");
}

// A smart disconnect while a close is under way sends no STOP of its own:
// the server hears one STOP per close, whether its STOP or VIOLATION, or a
// smart disconnect, began it.
TEST(A2sClient, ASmartDisconnectDuringACloseSendsNoSecondStop)
{
    for (const char* first : {"STOP", "VIOLATION Please try later", ""}) {
        SCOPED_TRACE(*first ? first : "a smart disconnect");
        client_stack_t s("3 62 AGENT");
        if (*first)
            s.server(first);
        else
            s.client->smart_disconnect();
        s.run();
        s.client->smart_disconnect();
        s.run();
        const auto own = s.own();
        EXPECT_EQ(std::count(own.begin(), own.end(), "STOP\r\n"), 1) << testing::PrintToString(own);
    }
}

TEST(A2sClient, DisconnectFailsQueuedCommandsAndDropsTheViews)
{
    client_stack_t s("3 62 AGENT");
    ASSERT_NE(s.client->sftp_registry(), nullptr);
    std::vector<bool> outcomes;
    struct waiting : a2s::simple_async_cmd {
        a2s::async_cmd::completion_t done;
        explicit waiting(std::vector<bool>& out)
            : simple_async_cmd("QCHANGE", "1"), done(*this, [&out](bool ok) { out.push_back(ok); }, "waiting")
        {
        }
        bool want_reply() const override { return true; }
    };
    s.client->send(std::make_shared<waiting>(outcomes));
    s.client->send(std::make_shared<waiting>(outcomes));
    s.run();
    EXPECT_EQ(s.sent().back(), "QCHANGE 1\r\n");
    EXPECT_EQ(s.client->machine().queued(0), 1u);
    s.lower->disconnected();
    s.run();
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_EQ(s.client->sftp_registry(), nullptr);
    EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "disconnected"), 1);
}

TEST(A2sClient, AppctldbViewIsMadeOnceAndChangedOnlyWhileRegistered)
{
    client_stack_t s("3 62 AGENT");
    const auto view = s.client->appctldb();
    EXPECT_EQ(s.client->appctldb(), view);
    s.client->add_hash_db({"db1", "/f", "", 1, "/c", "", 2});
    EXPECT_EQ(view->databases(), std::vector<std::string>{"db1"});
    s.client->remove_hash_db("db1");
    EXPECT_TRUE(view->databases().empty());
    s.lower->disconnected();
    s.run();
    s.client->add_hash_db({"db2", "/f", "", 1, "/c", "", 2});
    EXPECT_TRUE(view->databases().empty());
    EXPECT_EQ(s.client->appctldb(), view) << "the view outlives the connection";
}

TEST(A2sClient, TransportParametersReachTheTransport)
{
    client_stack_t s("3 62 AGENT");
    network::layer_settings_t settings(1024);
    settings.idle_timeout = 7;
    s.client->set_transport_params(settings);
    EXPECT_EQ(s.lower->controls.back(), "set_transport_settings 7");
}

TEST(A2sClient, ReportThatAsksForItRestartsTheIdleTimer)
{
    client_stack_t s("3 62 AGENT");
    const auto restarts = [&] {
        return std::count(s.lower->controls.begin(), s.lower->controls.end(), "restart_idle_timer");
    };
    const auto before = restarts();
    s.client->send(a2s::commands::modules("m"));
    s.run();
    EXPECT_EQ(s.sent().back(), "MODULES m\r\n");
    EXPECT_EQ(restarts(), before);
    s.client->send(a2s::commands::c_end(9));
    s.run();
    EXPECT_EQ(s.sent().back(), "CEND 9\r\n");
    EXPECT_EQ(restarts(), before + 1);
}

namespace {
std::vector<std::string> executed;
// A server command that only this test registers with the client.
struct probe_handler : cmd::handler::base_impl {
    explicit probe_handler(a2s::client* c) : client(c) {}
    void execute() override { executed.push_back(params().to_string() + (client->is_ready() ? " ready" : "")); }
    a2s::client* client;
};
const a2s::client::registrar_t probe_registration("TESTPROBE", &a2s::client::make<probe_handler>);
}  // namespace

TEST(A2sClient, ServerCommandsReachTheClientsHandlersAndUnknownOnesAreViolations)
{
    client_stack_t s("3 62 AGENT");
    executed.clear();
    s.server("TESTPROBE a b");
    EXPECT_EQ(executed, std::vector<std::string>{"a b ready"});
    EXPECT_EQ(s.client->handlers_in_progress(), 0u);
    s.server("NOSUCHCOMMAND x");
    const auto sent = s.sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2], "VIOLATION unknown%Scommand%SNOSUCHCOMMAND\r\n");
    EXPECT_EQ(sent.back(), "STOP\r\n");
}

TEST(A2sClient, AnnouncingAgainReplacesTheViews)
{
    client_stack_t s("3 62 AGENT");
    const auto* first = s.client->sftp_registry();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->names(), (std::vector<std::string>{"APPCTLDB", "REAL", "SYSINFO"}));
    s.client->restricted = true;
    s.client->send_sftpvfslist();
    EXPECT_EQ(s.sent().back(), "SFTPVFSLIST APPCTLDB\r\n");
    ASSERT_NE(s.client->sftp_registry(), nullptr);
    EXPECT_EQ(s.client->sftp_registry()->names(), std::vector<std::string>{"APPCTLDB"});
    EXPECT_NE(s.client->sftp_registry()->make_body_writer("APPCTLDB"), nullptr);
    EXPECT_EQ(raised([&] { s.client->sftp_registry()->make_body_writer("REAL"); }), "Unknown VFS \"REAL\" requested")
        << "withheld while restricted";
}
