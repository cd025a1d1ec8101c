// TLS inside data sockets: from the start against openssl s_server, a late
// switch against a Python ssl server that wraps the connected socket, a
// rejected certificate, secure listeners, and sockets dropped while a read or
// a handshake is pending.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "network/errors.hpp"
#include "network/stream/factory.hpp"
#include "network/tls/context.hpp"
#include "socket_fixture.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace socket_test;
using namespace network::stream;
using network::tls::certificate_list_t;
using runtime::logging::SS_SOCKET;
using tls_test::materials;

network::tls::context::shared checking_context()
{
    certificate_list_t list;
    list.insert(tls_test::materials_t::cert(materials().path("ca.pem")));
    return std::make_shared<network::tls::impl::client::context>(true, list, "",
                                                                 runtime::security::nid_zarvo_server_auth);
}

network::tls::context::shared server_context()
{
    return std::make_shared<network::tls::impl::server::context>(
        materials().path("agent.pem").c_str(), materials().path("agent.key").c_str(), "sockets", "", "");
}

std::string bytes_of(const shared_data& d)
{
    std::string out;
    for (sh_block b = d->next(); b && !b->is_end(); b = d->next())
        out.append(b->view.ptr, b->view.len);
    return out;
}

class StreamTls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(materials().ok()) << materials().log(); }
};

TEST_F(StreamTls, FromTheStartAgainstOpensslServer)
{
    tls_test::s_server_t server("agent.pem", "agent.key", "-tls1_2");
    ASSERT_NE(server.port(), 0) << server.output();
    boost::asio::io_context io;
    bool connected = false;
    std::string received, name_at_connect;
    sh_data_socket socket = create_data_socket(
        io.get_executor(), "ssl://127.0.0.1:" + std::to_string(server.port()), 2193, checking_context(),
        [&](const sh_data_socket& s) {
            name_at_connect = s->name();
            return connected = true;
        },
        [&](const shared_data& d) {
            received += bytes_of(d);
            return true;
        },
        [](const std::string&) {}, SS_SOCKET, 1024, 8192);
    EXPECT_TRUE(run_until(io, [&] { return connected; }, 20s)) << server.output();
    EXPECT_EQ(name_at_connect, "ssl://127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(socket->has_tls(true));
    EXPECT_NE(socket->tls_description().find("TLSv1.2/"), std::string::npos) << socket->tls_description();
    socket->send(std::make_shared<string_buffer>(std::string("hello\n")));
    EXPECT_TRUE(run_until(io, [&] { return received == "olleh\n"; }, 20s)) << received;
    socket->close();
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

TEST_F(StreamTls, ARejectedCertificateCallsItsHandlerThenDisconnects)
{
    tls_test::s_server_t server("other_ca.pem", "other_ca.key", "-tls1_2");
    ASSERT_NE(server.port(), 0) << server.output();
    boost::asio::io_context io;
    std::vector<std::string> events;
    sh_data_socket socket = create_data_socket(
        io.get_executor(), "ssl://127.0.0.1:" + std::to_string(server.port()), 2193, checking_context(),
        [&](const sh_data_socket&) {
            events.push_back("connected");
            return true;
        },
        [](const shared_data&) { return true; }, [&](const std::string& r) { events.push_back("disconnected " + r); },
        SS_SOCKET, 1024, 8192);
    socket->set_on_invalid_certificate([&] { events.push_back("invalid certificate"); });
    EXPECT_TRUE(run_until(io, [&] { return events.size() >= 2; }, 20s));
    EXPECT_EQ(events, (std::vector<std::string>{"invalid certificate", "disconnected invalid certificate"}));
    socket->close();
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

// The peer reads the announcement in plain, then wraps the same connection.
const char* const late_server = R"(
import socket, ssl, sys
cert, key, announcement = sys.argv[1], sys.argv[2], sys.argv[3].encode()
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
print("PORT", srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
plain = conn.recv(len(announcement), socket.MSG_WAITALL)
print("PLAIN", plain.decode(), flush=True)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
tls = ctx.wrap_socket(conn, server_side=True)
data = b""
while not data.endswith(b"end\n"):
    chunk = tls.recv(4096)
    if not chunk: break
    data += chunk
print("TLS", data.decode().replace("\n", "|"), flush=True)
tls.sendall(b"done\n")
tls.recv(1)
)";

TEST_F(StreamTls, ALateSwitchSendsTheAnnouncementPlainAndLaterDataEncryptedInOrder)
{
    put_file(materials().path("late_server.py"), late_server);
    tls_test::process_t server("/usr/bin/python3 " + materials().path("late_server.py") + " " +
                                   materials().path("rsa_srv.pem") + " " + materials().path("rsa_srv.key") +
                                   " STARTTLS:",
                               materials().path("late_server." + std::to_string(getpid()) + ".out"));
    ASSERT_TRUE(server.wait_for("PORT ")) << server.output();
    const std::string out = server.output();
    const int port = std::stoi(out.substr(out.find("PORT ") + 5));

    boost::asio::io_context io;
    bool connected = false;
    std::string received, secured_name;
    // As the transport layer makes its sockets: plain at the start.
    sh_data_socket socket = create_data_socket(
        network::make_strand(io.get_executor()),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
        nullptr, false, [&](const sh_data_socket&) { return connected = true; },
        [&](const shared_data& d) {
            received += bytes_of(d);
            return true;
        },
        [](const std::string&) {}, SS_SOCKET, 1024, 8192);
    EXPECT_TRUE(run_until(io, [&] { return connected; }));
    EXPECT_EQ(socket->name(), "tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_THROW(socket->ssl_handshake(nullptr), exceptions_namespace::network_exception::shell);

    socket->set_tls_context(network::tls::make_plain_client_context(0, ""));
    socket->set_on_secured([&](const std::string& name) { secured_name = name; });
    socket->ssl_handshake(std::make_shared<string_buffer>(std::string("STARTTLS:")));
    for (const char* line : {"one\n", "two\n", "end\n"})
        socket->send(std::make_shared<string_buffer>(std::string(line)));
    EXPECT_TRUE(run_until(io, [&] { return received == "done\n"; }, 20s)) << server.output();
    EXPECT_EQ(secured_name, "ssl://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(socket->name(), secured_name);
    EXPECT_TRUE(server.wait_for("TLS one|two|end|")) << server.output();
    EXPECT_NE(server.output().find("PLAIN STARTTLS:"), std::string::npos) << server.output();

    // A second switch only logs.
    socket->ssl_handshake(nullptr);
    run_until(io, [] { return false; }, 20ms);
    EXPECT_TRUE(socket->has_tls(true));
    socket->close();
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

TEST_F(StreamTls, SecureListenerHandsOutConnectionsAfterTheHandshake)
{
    boost::asio::io_context io;
    std::vector<sh_data_socket> accepted;
    sh_data_socket refused_socket;
    bool refuse = false;
    std::string server_got;
    auto listener = create_listen_socket(
        io.get_executor(), io.get_executor(), "tcp://127.0.0.1:0", 2193, server_context(),
        [&](const sh_data_socket& s) {
            if (refuse) {
                refused_socket = s;
                return false;
            }
            s->set_on_recv([&](const shared_data& d) {
                server_got += bytes_of(d);
                return true;
            });
            accepted.push_back(s);
            return true;
        },
        SS_SOCKET, 1024, 8192);
    const std::string text = listener->endpoint_text();
    const std::string spec = "ssl://127.0.0.1:" + text.substr(text.rfind(':') + 1);

    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        refuse = refused;
        bool connected = false;
        std::vector<std::string> reasons;
        sh_data_socket client = create_data_socket(
            io.get_executor(), spec, 2193, checking_context(), [&](const sh_data_socket&) { return connected = true; },
            [](const shared_data&) { return true; }, [&](const std::string& r) { reasons.push_back(r); }, SS_SOCKET,
            1024, 8192);
        EXPECT_TRUE(run_until(io, [&] { return connected; }, 20s));
        if (!refused) {
            client->send(std::make_shared<string_buffer>(std::string("secret")));
            EXPECT_TRUE(run_until(io, [&] { return server_got == "secret"; }, 20s));
            ASSERT_EQ(accepted.size(), 1u);
            EXPECT_EQ(accepted[0]->name().rfind("ssl://127.0.0.1:", 0), 0u);
        } else {
            // The refused connection ends; what its owner still sends never
            // leaves in plain.
            EXPECT_TRUE(run_until(io, [&] { return refused_socket != nullptr; }, 20s));
            run_until(io, [] { return false; }, 50ms);
            const uint64_t before = refused_socket->bytes_sent();
            refused_socket->send(std::make_shared<string_buffer>(std::string("plain text")));
            run_until(io, [] { return false; }, 50ms);
            EXPECT_EQ(refused_socket->bytes_sent(), before);
            refused_socket.reset();
            EXPECT_TRUE(run_until(io, [&] { return !reasons.empty(); }, 20s));
            EXPECT_EQ(reasons[0], "connection aborted");
        }
        client->close();
        client.reset();
    }
    for (auto& s : accepted)
        s->close();
    accepted.clear();
    listener.reset();
    run_until(io, [] { return false; }, 20ms);
}

// Owners drop sockets while a read and a handshake are pending, with the
// io_context on its own thread.
TEST_F(StreamTls, DroppingSocketsWithPendingReadOrHandshake)
{
    peer_t plain_peer, silent_tls_peer;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::atomic<int> connected{0};
    const auto make = [&](const std::string& spec, const network::tls::context::shared& ctx) {
        return create_data_socket(
            io.get_executor(), spec, 2193, ctx,
            [&](const sh_data_socket&) {
                ++connected;
                return true;
            },
            [](const shared_data&) { return true; }, [](const std::string&) {}, SS_SOCKET, 1024, 8192);
    };
    sh_data_socket reading = make(plain_peer.spec(), nullptr);
    sh_data_socket handshaking = make("ssl" + silent_tls_peer.spec().substr(3), checking_context());
    const int plain_fd = plain_peer.accept();
    const int tls_fd = silent_tls_peer.accept();
    for (int i = 0; i < 500 && connected < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_bytes(tls_fd, 1).size(), 1u);  // the client hello began
    std::weak_ptr<data_socket> weak_reading = reading, weak_handshaking = handshaking;
    reading.reset();
    handshaking.reset();
    EXPECT_TRUE(weak_reading.expired());
    // The handshake holds its socket until the peer goes away.
    silent_tls_peer.close_connection();
    for (int i = 0; i < 500 && !weak_handshaking.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(weak_handshaking.expired());
    EXPECT_TRUE(sees_eof(plain_fd, std::chrono::seconds(5)));
    work.reset();
    io.stop();
    runner.join();
}

}  // namespace
