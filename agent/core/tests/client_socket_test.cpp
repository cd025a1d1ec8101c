// The local client socket end to end: the server and the store of this
// process on a real socket, driven by the test client of testing/client.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "agent/core/client_acceptor.hpp"
#include "agent/core/messages_store.hpp"
#include "child_process.hpp"
#include "messages_fixture.hpp"
#include "shell_output.hpp"
#include "socket_dir.hpp"
#include "temp_dir.hpp"

namespace {

struct client_result_t {
    int status = -1;
    std::string out, err;
};

class ClientSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_TRUE(configure_and_open(store, io));
        server->configure();
    }

    // Runs the test client with `script` (one line each) until it ends,
    // serving it meanwhile; `as` is put in front of its command line.
    client_result_t client(const std::vector<std::string>& script, const std::vector<std::string>& as = {})
    {
        std::string text;
        for (const auto& line : script)
            text += line + "\n";
        put_file(dir / "script", text);
        std::vector<std::string> args = as;
        for (const std::string& a : {std::string("/usr/bin/python3"), std::string(TEST_SOURCE_ROOT "/testing/client/client.py"),
                                     path, dir / "script"})
            args.push_back(a);
        child_process_t peer(args, {.output = dir / "out", .errors = dir / "err"});
        client_result_t result;
        EXPECT_TRUE(network::timers::run_until(io, [&] { return peer.finished(); }, std::chrono::seconds(120)));
        result.status = peer.wait(std::chrono::milliseconds(0)).value_or(-1);
        result.out = get_file(dir / "out");
        result.err = get_file(dir / "err");
        return result;
    }

    void add(const std::vector<qe::Notification>& notifications) { add_and_wait(store, io, notifications); }

    socket_dir_t dir;
    boost::asio::io_context io;
    agent_log_capture_t log;
    qe_server_messages_store_t store{
        io, {[this] { return dir.path(); }, [] { return std::uint64_t{0}; }, [] { return true; }}};
    std::string path = dir / "client.sock";
    std::shared_ptr<qe_client_acceptor_t> server = std::make_shared<qe_client_acceptor_t>(
        io, [this]() -> qe_server_messages_store_t& { return store; }, [this] { return path; }, "");
};

// First in the file: link numbers count per process.
TEST_F(ClientSocket, TheThirtyFirstClientIsNamedInHexadecimal)
{
    std::vector<std::string> script(30, "connect");
    script.push_back("send GET_SERVERS_REQUEST {\"serial\": 31}");
    script.push_back("expect GET_SERVERS_RESPONSE {\"serial\": 31}");
    const auto r = client(script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log.lines_with("Debug: Client 0x1f: Created").size(), 1u);
    EXPECT_EQ(log.lines_with("Debug: Client 0x1f: --> GET_SERVERS_REQUEST").size(), 1u);
}

TEST_F(ClientSocket, AQueryIsAnsweredWithItsSerialAndNothingElse)
{
    add({notification("a", 1, "s1")});
    const auto r = client({"send GET_SERVERS_REQUEST {\"serial\": 7}",
                           "expect GET_SERVERS_RESPONSE {\"serial\": 7, \"servers\": [\"s1\"]}", "quiet 0.3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0 GET_SERVERS_RESPONSE {\"tag\": \"GET_SERVERS_RESPONSE\", \"serial\": \"7\", \"servers\": [\"s1\"]}\n");
}

// A client that shuts down its sending side after its requests, as
// `printf ... | socat - UNIX-CONNECT:...` does, still reads: each request is
// answered, then the agent closes.
TEST_F(ClientSocket, AHalfClosedClientGetsItsAnswersThenTheClose)
{
    add({notification("a", 1, "s1")});
    const struct {
        std::vector<std::string> requests, answers;
    } cases[] = {
        {{"send GET_SERVERS_REQUEST {\"serial\": 7}"},
         {"expect GET_SERVERS_RESPONSE {\"serial\": 7, \"servers\": [\"s1\"]}"}},
        {{"send LOAD_NOTIFICATIONS {\"serial\": 8, \"filter\": {}, \"limit\": 5}"},
         {"expect NOTIFICATIONS_LOADED {\"serial\": 8}"}},
        {{"send GET_UNREAD_UUIDS_REQUEST {\"serial\": 9}"},
         {"expect GET_UNREAD_UUIDS_RESPONSE {\"serial\": 9, \"uuids\": [\"a\"]}"}},
        {{"send GET_SERVERS_REQUEST {\"serial\": 10}", "send GET_UNREAD_UUIDS_REQUEST {\"serial\": 11}"},
         {"expect GET_SERVERS_RESPONSE {\"serial\": 10}", "expect GET_UNREAD_UUIDS_RESPONSE {\"serial\": 11}"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.requests.front());
        auto script = k.requests;
        script.push_back("shutdown");
        script.insert(script.end(), k.answers.begin(), k.answers.end());
        script.push_back("expect-closed");
        const auto r = client(script);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(log.lines_with("Warning: ").empty());
}

TEST_F(ClientSocket, AMissingSerialClosesWithAWarning)
{
    const auto r = client({"send GET_STATIONS_REQUEST", "expect-closed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    ASSERT_EQ(log.lines_with("Warning: ").size(), 1u);
    EXPECT_NE(log.lines_with("Warning: ")[0].find(": Protocol violation"), std::string::npos);
}

TEST_F(ClientSocket, ARemovalReachesEverySubscriber)
{
    add({notification("a"), notification("b")});
    const auto r =
        client({"send SUBSCRIBE_TO_SHOW_NOTIFICATIONS", "expect SHOW_NOTIFICATIONS_INFO {\"show_notification\": true}",
                "connect", "send SUBSCRIBE_TO_SHOW_NOTIFICATIONS",
                "expect SHOW_NOTIFICATIONS_INFO {\"show_notification\": true}", "connect",
                "send REMOVE_NOTIFICATIONS {\"uuids\": [\"a\"]}", "quiet 0.2", "use 0",
                "expect NOTIFICATIONS_REMOVED {\"uuids\": [\"a\"]}", "use 1",
                "expect NOTIFICATIONS_REMOVED {\"uuids\": [\"a\"]}", "send GET_UNREAD_UUIDS_REQUEST {\"serial\": 2}",
                "expect GET_UNREAD_UUIDS_RESPONSE {\"serial\": 2, \"uuids\": [\"b\"]}"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ClientSocket, AnAnswerOver64MiBClosesOnlyThatClient)
{
    add(oversized_answer());
    const auto r =
        client({"connect", "use 0", "send LOAD_NOTIFICATIONS {\"serial\": 1, \"filter\": {}, \"limit\": 0}",
                "expect-closed", "use 1", "send LOAD_NOTIFICATIONS {\"serial\": 2, \"filter\": {}, \"limit\": 1}",
                "expect NOTIFICATIONS_LOADED {\"serial\": 2}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(log.lines_with("Warning: ").size(), 1u);
    EXPECT_EQ(log.lines_with(": Cannot send NOTIFICATIONS_LOADED: async_send_message: Invalid IPC message size").size(),
              1u);
}

TEST_F(ClientSocket, AnotherUsersRemovalOfAllIsRefusedRootsIsCarriedOut)
{
    add({notification("a")});
    const auto refused =
        client({"send REMOVE_NOTIFICATIONS_ALL {\"serial\": 3}",
                "expect NOTIFICATIONS_REMOVED_ALL {\"serial\": 3, \"error\": {\"code\": \"EC_PERMISSION_DENIED\"}}",
                "send GET_UNREAD_UUIDS_REQUEST {\"serial\": 4}",
                "expect GET_UNREAD_UUIDS_RESPONSE {\"serial\": 4, \"uuids\": [\"a\"]}"},
               {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(log.lines_with("REMOVE_NOTIFICATIONS_ALL refused: uid 65534 gid 65534 ").size(), 1u);
    const auto carried =
        client({"send SUBSCRIBE_TO_SHOW_NOTIFICATIONS", "expect SHOW_NOTIFICATIONS_INFO",
                "send REMOVE_NOTIFICATIONS_ALL", "expect NOTIFICATIONS_REMOVED_ALL",
                "send GET_UNREAD_UUIDS_REQUEST {\"serial\": 5}", "expect GET_UNREAD_UUIDS_RESPONSE {\"serial\": 5}"});
    EXPECT_EQ(carried.status, 0) << carried.err;
    EXPECT_EQ(carried.out.find("error"), std::string::npos) << carried.out;
    EXPECT_EQ(shell_output("sqlite3 '" + store.database_path() + "' 'SELECT COUNT(*) FROM messages;'"), "0\n");
}

}  // namespace
