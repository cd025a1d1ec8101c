// The socket factory: its scheme table, unix path limits, the default command
// socket and socket pairs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "network/errors.hpp"
#include "network/stream/factory.hpp"
#include "socket_fixture.hpp"
#include "socket_dir.hpp"

namespace {

using namespace socket_test;
using namespace network::stream;
using runtime::logging::SS_SOCKET;

connecting_socket make(boost::asio::io_context& io, const std::string& spec, bool* connected = nullptr)
{
    return create_data_socket(
        io.get_executor(), spec, 2193, nullptr,
        [connected](const sh_data_socket&) {
            if (connected)
                *connected = true;
            return true;
        },
        [](const shared_data&) { return true; }, [](const std::string&) {}, SS_SOCKET, 1024, 8192);
}

TEST(SocketFactory, SchemesOutsideTheTableAreUnknownProtocols)
{
    boost::asio::io_context io;
    struct row_t {
        const char* spec;
        const char* protocol;
    };
    for (const row_t& row : {row_t{"udp://127.0.0.1:2193", "udp"}, row_t{"TCP://127.0.0.1:2193", "TCP"},
                             row_t{"http/127.0.0.1:2193", "http"}}) {
        SCOPED_TRACE(row.spec);
        try {
            sh_data_socket s = make(io, row.spec);
            ADD_FAILURE() << "accepted";
        } catch (const exceptions_namespace::spec_parse_error::shell& e) {
            EXPECT_EQ(std::string(e.what()), std::string("address \"") + row.spec + "\" contains unknown protocol \"" +
                                                 row.protocol + "\"");
        }
    }
    EXPECT_THROW(make(io, ""), exceptions_namespace::net_address_format_exception::shell);
    EXPECT_THROW(make(io, "unx://"), exceptions_namespace::net_address_format_exception::shell);
    EXPECT_THROW(make(io, "ssl://127.0.0.1:1"), exceptions_namespace::BUG_exception::shell);
}

TEST(SocketFactory, TcpWithAndWithoutSchemeConnectsToTheSamePeer)
{
    peer_t peer;
    const std::string where = "127.0.0.1:" + std::to_string(peer.port());
    for (const std::string& spec : {"tcp://" + where, "tcp/" + where, where}) {
        SCOPED_TRACE(spec);
        boost::asio::io_context io;
        bool connected = false;
        sh_data_socket s = make(io, spec, &connected);
        EXPECT_TRUE(run_until(io, [&] { return connected; }));
        EXPECT_EQ(s->name(), "tcp://127.0.0.1:" + std::to_string(peer.port()));
        EXPECT_GE(peer.accept(), 0);
        peer.close_connection();
        s->close();
        s.reset();
        run_until(io, [] { return false; }, 10ms);
    }
}

TEST(SocketFactory, UnixPathsOfAtMost103Bytes)
{
    socket_dir_t dir;
    std::string path = dir.path() + "/";
    path += std::string(103 - path.size(), 'p');
    ASSERT_EQ(path.size(), 103u);
    boost::asio::io_context io;
    std::vector<sh_data_socket> accepted;
    auto listener = create_listen_socket(
        io.get_executor(), io.get_executor(), path, 2193, nullptr,
        [&](const sh_data_socket& s) {
            accepted.push_back(s);
            return true;
        },
        SS_SOCKET, 1024, 8192);
    bool connected = false;
    sh_data_socket client = make(io, "unx://" + path, &connected);
    EXPECT_TRUE(run_until(io, [&] { return connected && accepted.size() == 1; }));

    try {
        sh_data_socket s = make(io, "unx://" + path + "q");
        ADD_FAILURE() << "a 104-byte path was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
    }
    client->close();
    for (auto& s : accepted)
        s->close();
    client.reset();
    accepted.clear();
    listener.reset();
    run_until(io, [] { return false; }, 20ms);
}

TEST(SocketFactory, ListeningSpecificationsChooseTheirKind)
{
    socket_dir_t dir;
    boost::asio::io_context io;
    const auto listen = [&](const std::string& spec) {
        return create_listen_socket(io.get_executor(), io.get_executor(), spec, 2193, nullptr, nullptr, SS_SOCKET,
                                    1024, 8192);
    };
    EXPECT_EQ(listen(dir / "a.sock")->name(), dir / "a.sock");
    EXPECT_EQ(listen("unx/" + (dir / "b.sock"))->name(), dir / "b.sock");
    EXPECT_EQ(listen("127.0.0.1:0")->endpoint_text().rfind("tcp://127.0.0.1:", 0), 0u);
    EXPECT_EQ(listen("tcp://[::1]:0")->endpoint_text().rfind("tcp://[::1]:", 0), 0u);

    // "unx://" alone: the process's command socket, private to this user.
    const std::string command = default_command_socket();
    EXPECT_EQ(command, "unx:///tmp/zrvcs-" + std::to_string(::getpid()) + "-commands");
    auto local = listen("unx://");
    const std::string path = command.substr(6);
    EXPECT_EQ(local->name(), path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    local->close();
    EXPECT_TRUE(run_until(io, [&] { return ::lstat(path.c_str(), &st) != 0; }, 3s));
    EXPECT_EQ(local_ssl_spec(), "ssl://127.0.0.1");
}

TEST(SocketFactory, APairExchangesDataBothWays)
{
    boost::asio::io_context io;
    std::string first_got, second_got;
    const auto collect = [](std::string& into) {
        return [&into](const shared_data& d) {
            for (sh_block b = d->next(); b && !b->is_end(); b = d->next())
                into.append(b->view.ptr, b->view.len);
            return true;
        };
    };
    std::vector<std::string> reasons;
    auto [first, second] = create_data_socket_pair(io.get_executor(), collect(first_got), collect(second_got),
                                                   [&](const std::string& r) { reasons.push_back(r); }, SS_SOCKET,
                                                   1024, 8192);
    first->send(std::make_shared<string_buffer>(std::string("to second")));
    second->send(std::make_shared<string_buffer>(std::string("to first")));
    EXPECT_TRUE(run_until(io, [&] { return first_got == "to first" && second_got == "to second"; }));
    first->close();
    EXPECT_TRUE(run_until(io, [&] { return reasons.size() == 1; }));
    EXPECT_EQ(reasons[0], "connection aborted");
    second->close();
    first.reset();
    second.reset();
    run_until(io, [] { return false; }, 20ms);
}

}  // namespace
