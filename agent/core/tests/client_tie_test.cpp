#include "agent/core/client_tie.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/local/connect_pair.hpp>
#include <fstream>
#include <map>
#include <sys/socket.h>

#include "client_end.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "messages_fixture.hpp"
#include "temp_dir.hpp"

namespace {

using qe::ClientMessage;
using qe::ServerMessage;
using store_t = qe_server_messages_store_t;

// Runs first: the link numbers count per process.
TEST(ClientTieName, NumbersCountPerProcessInHexadecimal)
{
    temp_dir_t dir;
    boost::asio::io_context io;
    store_t store(io, {[&] { return dir.path(); }, [] { return std::uint64_t{0}; }, [] { return false; }});
    std::vector<std::string> names;
    for (int i = 0; i < 31; ++i)
        names.push_back(qe_client_tie_t(store, {}).name());
    EXPECT_EQ(names.front(), "Client 0x1");
    EXPECT_EQ(names[9], "Client 0xa");
    EXPECT_EQ(names.back(), "Client 0x1f");
}

class ClientTie : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(configure_and_open(store, io)); }

    // A connected client whose peer is root unless `may_change` is false; its
    // link counts in `links`, or in links of its own.
    std::unique_ptr<client_end_t>
    connect(bool may_change = true, std::shared_ptr<qe_client_links_t> links = std::make_shared<qe_client_links_t>())
    {
        auto mine = std::make_shared<cf_ipc_socket_t>(io);
        cf_ipc_socket_t theirs(io);
        boost::asio::local::connect_pair(*mine, theirs);
        qe_client_peer_t peer;
        peer.uid = may_change ? 0 : 65534;
        peer.may_change = may_change;
        ties.push_back(qe_client_tie_t::create(store, mine, peer, std::move(links)));
        return std::make_unique<client_end_t>(theirs.release());
    }

    void add(const std::vector<qe::Notification>& notifications) { add_and_wait(store, io, notifications); }

    // Waits for the answer to a GET_SERVERS_REQUEST sent now: everything the
    // earlier requests caused has reached the client before it.
    std::vector<ServerMessage> until_barrier(client_end_t& c)
    {
        c.send(request(ClientMessage::GET_SERVERS_REQUEST, 999));
        std::vector<ServerMessage> before;
        for (;;) {
            auto m = c.next(io);
            if (!m.has_tag() || (m.tag() == ServerMessage::GET_SERVERS_RESPONSE && m.serial() == 999))
                return before;
            before.push_back(std::move(m));
        }
    }

    std::vector<std::string> lines_with(const std::string& part) const { return log.lines_with(part); }

    temp_dir_t dir;
    boost::asio::io_context io;
    bool show = true;
    store_t store{io, {[this] { return dir.path(); }, [] { return std::uint64_t{0}; }, [this] { return show; }}};
    std::vector<std::weak_ptr<qe_client_tie_t>> ties;
    agent_log_capture_t log;
    std::shared_ptr<recording_sink_t>& sink = log.sink;
};

std::vector<std::string> uuids_of(const ServerMessage& m)
{
    std::vector<std::string> out;
    for (const auto& n : m.notifications())
        out.push_back(n.uuid());
    for (const auto& u : m.uuids())
        out.push_back(u);
    return out;
}

TEST_F(ClientTie, QueriesAnswerWithTheirSerial)
{
    add({notification("a", 10, "s1", "alpha"), notification("b", 20, "s2", "beta"),
         notification("c", 30, "s1", "beta")});
    auto c = connect();
    {
        auto read = request(ClientMessage::MARK_AS_READ_NOTIFICATIONS);
        read.add_uuids("b");
        c->send(read);
    }
    auto load = request(ClientMessage::LOAD_NOTIFICATIONS, 4);
    load.mutable_filter()->add_servers("s1");
    load.mutable_filter()->add_servers("s2");
    load.set_limit(2);
    auto* key = load.add_sorting();
    key->set_field(qe::NotificationSorting::SORT_TIMESTAMP);
    key->set_order(qe::NotificationSorting::SORT_DESCENDING);
    auto after = load;
    after.set_serial(5);
    *after.mutable_notification_gt() = notification("c", 30, "s1", "beta");
    auto uuids = request(ClientMessage::LOAD_NOTIFICATION_UUIDS, 6);
    uuids.mutable_filter()->set_from_timestamp(20);

    struct case_t {
        ClientMessage request;
        ServerMessage::ServerMessageTag answer;
        std::vector<std::string> values;
    };
    const std::vector<case_t> cases = {
        {request(ClientMessage::GET_SERVERS_REQUEST, 7), ServerMessage::GET_SERVERS_RESPONSE, {"s1", "s2"}},
        {request(ClientMessage::GET_STATIONS_REQUEST, 0), ServerMessage::GET_STATIONS_RESPONSE, {"alpha", "beta"}},
        {request(ClientMessage::GET_UNREAD_UUIDS_REQUEST, 3), ServerMessage::GET_UNREAD_UUIDS_RESPONSE, {"a", "c"}},
        {load, ServerMessage::NOTIFICATIONS_LOADED, {"c", "b"}},
        {after, ServerMessage::NOTIFICATIONS_LOADED, {"b", "a"}},
        {uuids, ServerMessage::NOTIFICATION_UUIDS_LOADED, {"b", "c"}},
    };
    for (const auto& k : cases) {
        c->send(k.request);
        const auto m = c->next(io);
        EXPECT_EQ(m.tag(), k.answer) << k.request.ShortDebugString();
        EXPECT_EQ(m.serial(), k.request.serial());
        EXPECT_FALSE(m.has_error());
        std::vector<std::string> values = uuids_of(m);
        for (const auto& v : m.servers())
            values.push_back(v);
        for (const auto& v : m.stations())
            values.push_back(v);
        std::sort(values.begin(), values.end());
        auto expected = k.values;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected) << k.request.ShortDebugString();
    }
    EXPECT_EQ(lines_with("--> GET_SERVERS_REQUEST").size(), 1u);
    EXPECT_EQ(lines_with("<-- NOTIFICATIONS_LOADED").size(), 2u);
}

TEST_F(ClientTie, BadRequestsCloseTheConnectionWithoutAnAnswer)
{
    auto no_filter = request(ClientMessage::LOAD_NOTIFICATIONS, 1);
    no_filter.set_limit(1);
    auto no_limit = request(ClientMessage::LOAD_NOTIFICATIONS, 1);
    no_limit.mutable_filter();
    const std::string tagless = "\x10\x07";  // serial 7 only
    const struct {
        std::string frame;
        std::string warning;
    } cases[] = {
        {client_end_t::frame(request(ClientMessage::GET_STATIONS_REQUEST).SerializeAsString()),
         "Protocol violation: GET_STATIONS_REQUEST without serial"},
        {client_end_t::frame(no_limit.SerializeAsString()), "Protocol violation: LOAD_NOTIFICATIONS without limit"},
        {client_end_t::frame(no_filter.SerializeAsString()), "Protocol violation: LOAD_NOTIFICATIONS without filter"},
        {client_end_t::frame(request(ClientMessage::LOAD_NOTIFICATION_UUIDS, 1).SerializeAsString()),
         "Protocol violation: LOAD_NOTIFICATION_UUIDS without filter"},
        {client_end_t::frame(tagless), "Invalid IPC message format"},
        {client_end_t::frame("\xff\xff\xff"), "Invalid IPC message format"},
        {std::string(4, '\0'), "Invalid IPC message size"},
    };
    for (const auto& k : cases) {
        auto c = connect();
        c->send_raw(k.frame);
        EXPECT_TRUE(c->wait_closed(io));
        EXPECT_TRUE(c->messages().empty());
        const auto warnings = lines_with("Warning: ");
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back().substr(warnings.back().find(": ", 9)), ": " + k.warning) << warnings.back();
    }
    // A client that leaves is no warning.
    const auto before = lines_with("Warning: ").size();
    auto c = connect();
    c->close();
    ASSERT_TRUE(run_until(io, [&] { return !lines_with(": Disconnected").empty(); }));
    EXPECT_EQ(lines_with("Warning: ").size(), before);
}

TEST_F(ClientTie, SubscribersHearOfEveryChangeOnce)
{
    add({notification("a"), notification("b"), notification("c")});
    auto first = connect();
    auto second = connect();
    auto idle = connect();
    std::map<client_end_t*, std::vector<std::string>> heard;
    // Everything each client has heard so far, one line per message.
    const auto settle = [&] {
        for (auto* c : {first.get(), second.get(), idle.get()})
            for (const auto& m : until_barrier(*c))
                heard[c].push_back(ServerMessage::ServerMessageTag_Name(m.tag()) +
                                   (m.has_show_notification() ? (m.show_notification() ? " true" : " false") : "") +
                                   (uuids_of(m).empty() ? "" : " " + joined(uuids_of(m))));
    };
    first->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    first->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    second->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    settle();
    auto remove = request(ClientMessage::REMOVE_NOTIFICATIONS);
    first->send(remove);  // no uuids: nothing at all
    remove.add_uuids("a");
    remove.add_uuids("unknown");
    first->send(remove);
    settle();
    auto mark = request(ClientMessage::MARK_AS_READ_NOTIFICATIONS);
    mark.add_uuids("b");
    second->send(mark);
    settle();
    store.add_notification(notification("d"));
    first->send(request(ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL));
    first->send(request(ClientMessage::REMOVE_NOTIFICATIONS_ALL));
    settle();

    const std::vector<std::string> events = {"NOTIFICATIONS_REMOVED a,unknown", "NOTIFICATIONS_MARKED_AS_READ b",
                                             "NOTIFICATIONS_ADDED d", "NOTIFICATIONS_MARKED_AS_READ_ALL",
                                             "NOTIFICATIONS_REMOVED_ALL"};
    auto expected_first = events;
    expected_first.insert(expected_first.begin(), 2, "SHOW_NOTIFICATIONS_INFO true");
    auto expected_second = events;
    expected_second.insert(expected_second.begin(), "SHOW_NOTIFICATIONS_INFO true");
    EXPECT_EQ(heard[first.get()], expected_first);
    EXPECT_EQ(heard[second.get()], expected_second);
    EXPECT_EQ(heard[idle.get()], std::vector<std::string>{});
}

TEST_F(ClientTie, AnAlarmEndsTheNotificationSubscriptions)
{
    auto c = connect();
    c->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    c->send(request(ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES));
    EXPECT_EQ(c->next(io).tag(), ServerMessage::SHOW_NOTIFICATIONS_INFO);
    EXPECT_EQ(c->next(io).tag(), ServerMessage::ADMIN_MESSAGES);
    std::ofstream(store.database_path(), std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    c->send(request(ClientMessage::GET_SERVERS_REQUEST, 1));
    const auto failed = c->next(io);
    EXPECT_EQ(failed.tag(), ServerMessage::GET_SERVERS_RESPONSE);
    EXPECT_TRUE(failed.has_error());
    const auto alarm = c->next(io);
    EXPECT_EQ(alarm.tag(), ServerMessage::NOTIFICATIONS_ALARM);
    EXPECT_EQ(alarm.error().code(), 125);
    EXPECT_NE(alarm.error().what().find("Cannot execute"), std::string::npos) << alarm.error().what();
    // The reopened store's events no longer reach the client; administrator
    // messages still do.
    EXPECT_EQ(store.database_path(), dir / "srv_messages_1.db");
    add({notification("after")});
    zv::Message admin;
    admin.set_acquisition_time(1);
    admin.set_message("hello");
    store.add_admin_message(admin);
    auto later = until_barrier(*c);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].tag(), ServerMessage::ADMIN_MESSAGES);
    c->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    EXPECT_TRUE(c->next(io).show_notification());
    add({notification("again")});
    EXPECT_EQ(c->next(io).tag(), ServerMessage::NOTIFICATIONS_ADDED);
}

TEST_F(ClientTie, WithoutADatabaseQueriesFailWithInvalidState)
{
    show = false;
    store.configure();
    auto c = connect();
    c->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    auto m = c->next(io);
    EXPECT_TRUE(m.has_show_notification());
    EXPECT_FALSE(m.show_notification());
    auto load = request(ClientMessage::LOAD_NOTIFICATIONS, 3);
    load.mutable_filter();
    load.set_limit(0);
    for (const auto& r : {request(ClientMessage::GET_STATIONS_REQUEST, 2), load}) {
        c->send(r);
        m = c->next(io);
        EXPECT_EQ(m.serial(), r.serial());
        EXPECT_EQ(m.error().code(), zv::EC_INVALID_STATE);
        EXPECT_EQ(m.notifications_size() + m.stations_size(), 0);
    }
    // Opening tells the subscriber.
    show = true;
    store.configure();
    m = c->next(io);
    EXPECT_TRUE(m.show_notification());
}

TEST_F(ClientTie, AdministratorMessagesNewestFiveOldestFirst)
{
    auto c = connect();
    c->send(request(ClientMessage::SUBSCRIBE_TO_ADMIN_MESSAGES));
    auto m = c->next(io);
    EXPECT_EQ(m.tag(), ServerMessage::ADMIN_MESSAGES);
    EXPECT_EQ(m.admin_messages_size(), 0);
    for (int i = 1; i <= 6; ++i) {
        zv::Message admin;
        admin.set_acquisition_time(i);
        admin.set_message("m" + std::to_string(i));
        store.add_admin_message(admin);
    }
    for (int i = 1; i <= 6; ++i)
        m = c->next(io);
    std::vector<std::uint64_t> times;
    for (const auto& a : m.admin_messages())
        times.push_back(a.acquisition_time());
    EXPECT_EQ(times, (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
}

TEST_F(ClientTie, OnlyRootAndAdministratorsChangeMessages)
{
    // A second between the refusals, each of which has its Warning.
    network::timers::manual_time time;
    add({notification("a"), notification("b")});
    auto watcher = connect();
    watcher->send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    EXPECT_TRUE(watcher->next(io).show_notification());
    auto user = connect(false);
    auto with_uuid = [](ClientMessage::ClientMessageTag tag) {
        auto r = request(tag, 8);
        r.add_uuids("a");
        return r;
    };
    const struct {
        ClientMessage request;
        ServerMessage::ServerMessageTag refusal;
    } cases[] = {
        {with_uuid(ClientMessage::REMOVE_NOTIFICATIONS), ServerMessage::NOTIFICATIONS_REMOVED},
        {with_uuid(ClientMessage::MARK_AS_READ_NOTIFICATIONS), ServerMessage::NOTIFICATIONS_MARKED_AS_READ},
        {request(ClientMessage::REMOVE_NOTIFICATIONS_ALL, 8), ServerMessage::NOTIFICATIONS_REMOVED_ALL},
        {request(ClientMessage::MARK_AS_READ_NOTIFICATIONS_ALL, 8), ServerMessage::NOTIFICATIONS_MARKED_AS_READ_ALL},
    };
    for (const auto& k : cases) {
        time.advance(std::chrono::seconds(1));
        user->send(k.request);
        const auto m = user->next(io);
        EXPECT_EQ(m.tag(), k.refusal);
        EXPECT_EQ(m.serial(), 8u);
        EXPECT_EQ(m.error().code(), zv::EC_PERMISSION_DENIED);
        EXPECT_TRUE(m.uuids().empty());
    }
    EXPECT_EQ(lines_with(" refused: uid 65534 ").size(), 4u);
    // The user may still read, and nothing changed.
    user->send(request(ClientMessage::GET_UNREAD_UUIDS_REQUEST, 9));
    EXPECT_EQ(uuids_of(user->next(io)).size(), 2u);
    EXPECT_TRUE(until_barrier(*watcher).empty());
    auto root = connect();
    root->send(request(ClientMessage::REMOVE_NOTIFICATIONS_ALL));
    EXPECT_EQ(watcher->next(io).tag(), ServerMessage::NOTIFICATIONS_REMOVED_ALL);
}

TEST_F(ClientTie, LoadsBeyondTheCapsAreRefused)
{
    add({notification("a", 1, "s0")});
    auto c = connect();
    const auto load = [](int servers, int keys, std::uint64_t limit = 0) {
        auto r = request(ClientMessage::LOAD_NOTIFICATION_UUIDS, 11);
        if (keys > 0)
            r.set_tag(ClientMessage::LOAD_NOTIFICATIONS);
        r.set_limit(limit);
        for (int i = 0; i < servers; ++i)
            r.mutable_filter()->add_servers("s" + std::to_string(i));
        for (int i = 0; i < keys; ++i) {
            auto* k = r.add_sorting();
            k->set_field(qe::NotificationSorting::SORT_TIMESTAMP);
            k->set_order(qe::NotificationSorting::SORT_ASCENDING);
        }
        return r;
    };
    const struct {
        ClientMessage request;
        int error;
    } cases[] = {
        {load(1000, 0), zv::EC_OK},
        {load(1001, 0), zv::EC_LIMIT_REACHED},
        {load(1, 9), zv::EC_OK},
        {load(1, 10), zv::EC_LIMIT_REACHED},
        {load(1, 1, 0x7fff'ffff'ffff'ffff), zv::EC_OK},
        {load(1, 1, 0x8000'0000'0000'0000), zv::EC_LIMIT_REACHED},
        {load(1, 1, ~std::uint64_t{0}), zv::EC_LIMIT_REACHED},
    };
    for (const auto& k : cases) {
        c->send(k.request);
        const auto m = c->next(io);
        EXPECT_EQ(m.serial(), 11u);
        EXPECT_EQ(m.has_error() ? m.error().code() : 0, k.error) << m.error().what();
        EXPECT_EQ(uuids_of(m).size(), k.error ? 0u : 1u);
    }
}

TEST_F(ClientTie, AnAnswerTooLargeToFrameClosesOnlyThatClient)
{
    add(oversized_answer());
    auto greedy = connect();
    auto other = connect();
    auto load = request(ClientMessage::LOAD_NOTIFICATIONS, 1);
    load.mutable_filter();
    load.set_limit(0);
    greedy->send(load);
    EXPECT_TRUE(greedy->wait_closed(io));
    EXPECT_TRUE(greedy->messages().empty());
    EXPECT_EQ(lines_with("Cannot send NOTIFICATIONS_LOADED: async_send_message: Invalid IPC message size").size(), 1u);
    other->send(request(ClientMessage::GET_SERVERS_REQUEST, 2));
    EXPECT_EQ(other->next(io).servers_size(), 1);
}

TEST_F(ClientTie, ANonReadingClientsRequestsWaitForItsAnswers)
{
    // Answers of about 42 KB, of which a link may let 64 KB wait.
    std::vector<qe::Notification> rows;
    for (int i = 0; i < 10; ++i) {
        rows.push_back(notification(std::to_string(i)));
        rows.back().set_body(std::string(4096, 'b'));
    }
    add(rows);
    qe_client_limits_t limits;
    limits.answers = 64 << 10;
    auto c = connect(true, std::make_shared<qe_client_links_t>(limits));
    // The kernel takes no more than a few KB of them.
    const int least = 1;
    ASSERT_EQ(::setsockopt(ties.back().lock()->socket()->native_handle(), SOL_SOCKET, SO_SNDBUF, &least, sizeof least),
              0);
    auto load = request(ClientMessage::LOAD_NOTIFICATIONS);
    load.mutable_filter();
    load.set_limit(0);
    for (std::uint64_t serial = 1; serial <= 6; ++serial) {
        load.set_serial(serial);
        c->send(load);
    }
    // The second answer takes the waiting bytes past the limit: the link
    // reads no third request, however long it runs.
    ASSERT_TRUE(run_until(io, [&] { return lines_with("<-- NOTIFICATIONS_LOADED").size() == 2; }));
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(lines_with("--> LOAD_NOTIFICATIONS").size(), 2u);
    // Once the client reads, every request is answered in its order.
    for (std::uint64_t serial = 1; serial <= 6; ++serial) {
        const auto m = c->next(io);
        EXPECT_EQ(m.tag(), ServerMessage::NOTIFICATIONS_LOADED);
        EXPECT_EQ(m.serial(), serial);
        EXPECT_EQ(m.notifications_size(), 10);
    }
    EXPECT_EQ(lines_with("--> LOAD_NOTIFICATIONS").size(), 6u);
}

TEST_F(ClientTie, AClientGoneBeforeItsAnswerGetsNone)
{
    auto c = connect();
    c->send(request(ClientMessage::GET_SERVERS_REQUEST, 1));
    ASSERT_TRUE(run_until(io, [&] { return !lines_with("--> GET_SERVERS_REQUEST").empty(); }));
    c->close();
    ASSERT_TRUE(run_until(io, [&] { return ties.back().expired(); }));
    io.restart();
    io.poll();
    EXPECT_TRUE(lines_with("Warning: ").empty());
    // The answer may still go out while the close is on its way (the store's
    // worker can be quicker); none follows the end of the link.
    const auto& all = sink->lines;
    const auto has = [](const std::string& part) {
        return [part](const std::string& line) { return line.find(part) != std::string::npos; };
    };
    const auto gone = std::find_if(all.begin(), all.end(), has(": Disconnected"));
    ASSERT_NE(gone, all.end());
    EXPECT_TRUE(std::none_of(gone, all.end(), has("<-- GET_SERVERS_RESPONSE")));
}

}  // namespace
