// The whole connection stack (transformation, discovery and transport layers
// over a real TCP socket on loopback) against independent peers: a Python
// peer that reads and writes zlib and then GOST-encrypted zlib streams
// (Python's zlib, `openssl enc -engine gost`), switched mid-stream by
// markers, and a late TLS switch relayed to `openssl s_server`.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/layers/gost_filters.hpp"
#include "network/layers/transformation_layer.hpp"
#include "network/layers/zlib_filters.hpp"
#include "network/queue/requests.hpp"
#include "network/tls/context.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "shell_output.hpp"
#include "socket_dir.hpp"
#include "socket_fixture.hpp"
#include "test_bytes.hpp"
#include "tls_fixture.hpp"

namespace {

using namespace socket_test;
using tls_test::materials;

struct upper_t : network::transformation_layer_events {
    std::vector<std::string> events;
    std::string received;
    std::vector<std::string> filter_errors;

    void on_connected(bool ok, const std::string& reason) override
    {
        events.push_back(std::string("connected ") + (ok ? "1 " : "0 ") + reason);
    }
    void on_disconnected(const std::string& reason) override { events.push_back("disconnected " + reason); }
    void on_recv(network::request_queue& data) override
    {
        std::string bytes;
        data.copy_to(bytes);
        received += bytes;
        data.clear();
    }
    void on_acknowledge() override {}
    void on_filter_error(const char* text) override { filter_errors.push_back(text); }
    void on_recv_stat(uint32_t, uint32_t) override {}
    void on_send_stat(uint32_t, uint32_t) override {}
};

// A stack as the server connection builds it, connected to 127.0.0.1:port.
struct connection_t {
    boost::asio::io_context io;
    std::shared_ptr<upper_t> up = std::make_shared<upper_t>();
    std::shared_ptr<network::transformation_layer> layer;

    explicit connection_t(const std::shared_ptr<network::tls::context>& tls = nullptr)
    {
        network::layer_settings_t settings(1024);
        settings.block_size = 8192;
        settings.tls_context = tls;
        layer = network::transformation_layer::create(io.get_executor(), settings);
        layer->set_events(up);
    }
    ~connection_t()
    {
        layer->disconnect();
        run_until(io, [] { return false; }, std::chrono::milliseconds(20));
    }
    bool connect(int port)
    {
        layer->connect("tcp/127.0.0.1:" + std::to_string(port));
        return run_until(io, [&] { return !up->events.empty(); }, std::chrono::seconds(20)) &&
               up->events[0] == "connected 1 ";
    }
    void send(const std::string& bytes) { layer->async_send(network::impl::make_request_from_string(std::string(bytes))); }
    // Sends `bytes` as a few requests of at most 3000 bytes.
    void send_cut(const std::string& bytes)
    {
        network::request_queue q;
        for (size_t at = 0; at < bytes.size(); at += 3000)
            q.append(network::impl::make_request_from_string(bytes.substr(at, 3000)));
        layer->async_send(std::move(q));
    }
    bool receive(const std::string& expected)
    {
        // A peer that finds a fault says so and closes.
        run_until(io, [&] { return up->received.size() >= expected.size() || up->events.size() > 1; },
                  std::chrono::seconds(30));
        return up->received == expected;
    }
};

// A peer process's port, from its first output line "port N".
int peer_port(tls_test::process_t& peer)
{
    if (!peer.wait_for("\n"))
        return 0;
    const std::string out = peer.output();
    return out.rfind("port ", 0) == 0 ? std::stoi(out.substr(5)) : 0;
}

// The Python peer of the filter test. Its arguments: the data folder, the
// GOST key and IV (hex). It checks that the stack's bytes are P0 and the
// marker "SWITCH-Z\n" in plain, then one zlib stream carrying D1, D1b and
// "SWITCH-G\n" up to a sync point, then that stream continued under GOST
// carrying D2; it answers R1 in zlib once D1 has come and R2 in GOST zlib
// once D2 has come. Every byte after a marker must pass its filters.
const char* const filter_peer = R"(
import os, socket, subprocess, sys, zlib
folder, key, iv = sys.argv[1], sys.argv[2], sys.argv[3]
def data(name):
    return open(os.path.join(folder, name), 'rb').read()
P0, D1, D1b, D2, R1, R2 = (data(n) for n in ('P0', 'D1', 'D1b', 'D2', 'R1', 'R2'))
env = dict(os.environ, CRYPT_PARAMS='id-Gost28147-89-CryptoPro-A-ParamSet')

# The command line meshes its key every 1024 bytes and the filters do not:
# the stream is ciphered in 1024-byte pieces, each from the last cipher block.
class Gost:
    def __init__(self, decrypt):
        self.decrypt, self.iv, self.buffer, self.done, self.given = decrypt, iv, b'', b'', 0
    def run(self, piece, iv):
        args = ['openssl', 'enc', '-engine', 'gost', '-gost89', '-K', key, '-iv', iv] + (['-d'] if self.decrypt else [])
        return subprocess.run(args, input=piece, capture_output=True, env=env, check=True).stdout
    def feed(self, data):
        self.buffer += data
        while len(self.buffer) >= 1024:
            piece, self.buffer = self.buffer[:1024], self.buffer[1024:]
            out = self.run(piece, self.iv)
            self.done += out
            self.iv = (piece if self.decrypt else out)[-8:].hex()
        out = self.done + (self.run(self.buffer, self.iv) if self.buffer else b'')
        new, self.given = out[self.given:], len(out)
        return new

def fail(text):
    print('FAIL', text, flush=True)
    sys.exit(1)

server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
print('port', server.getsockname()[1], flush=True)
c, _ = server.accept()
def more():
    d = c.recv(65536)
    if not d:
        fail('closed')
    return d

buffer = b''
while b'SWITCH-Z\n' not in buffer:
    buffer += more()
at = buffer.index(b'SWITCH-Z\n') + 9
if buffer[:at] != P0 + b'SWITCH-Z\n':
    fail('plain part differs')
pending = buffer[at:]

inflate = zlib.decompressobj()
deflate = zlib.compressobj(8, zlib.DEFLATED, 15, 7)
target = D1 + D1b + b'SWITCH-G\n'
out, last, answered = b'', b'', False
while True:
    if not pending:
        pending = more()
    byte, pending = pending[:1], pending[1:]
    out += inflate.decompress(byte)
    last = (last + byte)[-4:]
    if not target.startswith(out):
        fail('zlib stream differs at %d' % len(out))
    if not answered and len(out) >= len(D1):
        c.sendall(deflate.compress(R1) + deflate.flush(zlib.Z_SYNC_FLUSH))
        answered = True
    if out == target and last == b'\x00\x00\xff\xff':
        break
print('zlib ok', flush=True)

decrypt, encrypt = Gost(True), Gost(False)
out = b''
while len(out) < len(D2):
    if not pending:
        pending = more()
    out += inflate.decompress(decrypt.feed(pending))
    pending = b''
    if not D2.startswith(out):
        fail('GOST stream differs at %d' % len(out))
c.sendall(encrypt.feed(deflate.compress(R2) + deflate.flush(zlib.Z_SYNC_FLUSH)))
print('gost ok', flush=True)
c.recv(1)
)";

// Relays to openssl s_server (its port the argument) once "STARTTLS\n" has
// come, after a plain exchange.
const char* const starttls_relay = R"(
import select, socket, sys
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(1)
print('port', server.getsockname()[1], flush=True)
c, _ = server.accept()
def until(buffer, marker):
    while marker not in buffer:
        d = c.recv(4096)
        if not d:
            sys.exit(1)
        buffer += d
    return buffer[buffer.index(marker) + len(marker):]
rest = until(b'', b'plain request\n')
c.sendall(b'plain answer\n')
rest = until(rest, b'STARTTLS\n')
print('starttls', flush=True)
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
s.sendall(rest)
while True:
    ready, _, _ = select.select([c, s], [], [])
    for x in ready:
        d = x.recv(65536)
        if not d:
            sys.exit(0)
        (s if x is c else c).sendall(d)
)";

// The 8-byte block both ends derive the IV from: `iv` encrypted with the key.
std::string iv_block(const std::string& key_hex, const std::string& iv, const temp_dir_t& dir)
{
    put_file(dir / "iv", iv);
    return shell_output("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -engine gost -gost89-cbc "
                        "-nopad -K " + key_hex + " -iv 0000000000000000 -in " + dir / "iv" + " 2>/dev/null");
}

void to_words(const std::string& bytes, uint32_t words[2])
{
    for (int w = 0; w < 2; ++w) {
        words[w] = 0;
        for (int i = 0; i < 4; ++i)
            words[w] |= uint32_t(static_cast<unsigned char>(bytes[4 * w + i])) << (8 * i);
    }
}

}  // namespace

// The filters switch behind their markers while later data is already
// queued: the marker's batch leaves under the old chain, the next one under
// the new chain, in both directions.
TEST(ConnectionStack, CompressedThenEncryptedExchangeWithPythonPeer)
{
    runtime::gost::engine::create();
    temp_dir_t dir;
    const std::string material = "agreed connection key 0123456789";
    put_file(dir / "key", material);
    const std::string key_hex =
        shell_output("openssl dgst -engine gost -md_gost94 -r " + dir / "key" + " 2>/dev/null").substr(0, 64);
    ASSERT_EQ(key_hex.size(), 64u);
    const std::string iv("\x10\x32\x54\x76\x98\xba\xdc\xfe", 8);
    const std::string block_bytes = iv_block(key_hex, iv, dir);
    ASSERT_EQ(block_bytes.size(), 8u);

    const std::string p0 = "plain greeting\n";
    const std::string d1 = text_bytes(30000, 1) + random_bytes(5000, 2) + text_bytes(9000, 3);
    const std::string d1b = text_bytes(10000, 4);
    const std::string d2 = text_bytes(25000, 5) + random_bytes(3000, 6) + text_bytes(4000, 7);
    const std::string r1 = text_bytes(20000, 8);
    const std::string r2 = text_bytes(15000, 9) + random_bytes(2000, 10);
    for (const auto& [name, bytes] : {std::pair{"P0", &p0}, {"D1", &d1}, {"D1b", &d1b}, {"D2", &d2}, {"R1", &r1},
                                      {"R2", &r2}})
        put_file(dir / name, *bytes);
    put_file(dir / "peer.py", filter_peer);
    tls_test::process_t peer("/usr/bin/python3 " + dir / "peer.py" + " " + dir.path() + " " + key_hex + " " + hex(iv),
                             dir / "peer.out");
    const int port = peer_port(peer);
    ASSERT_NE(port, 0) << peer.output();

    connection_t stack;
    ASSERT_TRUE(stack.connect(port));
    stack.send(p0);
    stack.layer->async_send_add_filter(network::impl::make_request_from_string("SWITCH-Z\n"),
                                       network::make_zlib_deflate_filter(8));
    stack.layer->add_incoming_filter(network::make_zlib_inflate_filter());
    stack.send_cut(d1.substr(0, 20000));
    stack.send_cut(d1.substr(20000));
    ASSERT_TRUE(stack.receive(r1)) << peer.output();

    uint32_t out_block[2], in_block[2];
    to_words(block_bytes, out_block);
    to_words(block_bytes, in_block);
    stack.send_cut(d1b);
    stack.layer->async_send_add_filter(
        network::impl::make_request_from_string("SWITCH-G\n"),
        network::make_gost_encrypt_filter(material.data(), material.size(), out_block, false));
    stack.layer->add_incoming_filter(network::make_gost_decrypt_filter(material.data(), material.size(), in_block, false));
    stack.send_cut(d2.substr(0, 9000));
    stack.send(d2.substr(9000));
    ASSERT_TRUE(stack.receive(r1 + r2)) << peer.output();
    EXPECT_TRUE(peer.wait_for("gost ok")) << peer.output();
    EXPECT_EQ(peer.output().find("FAIL"), std::string::npos) << peer.output();
    EXPECT_TRUE(stack.up->filter_errors.empty());

    uint64_t wire_in, wire_out, data_in, data_out;
    stack.layer->statistics(wire_in, wire_out, data_in, data_out);
    EXPECT_EQ(data_out, p0.size() + 9 + d1.size() + d1b.size() + 9 + d2.size());
    EXPECT_EQ(data_in, r1.size() + r2.size());
    EXPECT_LT(wire_out, data_out);
}

// async_send_and_handshake: plain traffic both ways, then the request that
// ends in TLS, then data under TLS answered by openssl s_server.
TEST(ConnectionStack, HandshakeSwitchesALiveConnectionToTls)
{
    ASSERT_TRUE(materials().ok()) << materials().log();
    tls_test::s_server_t server("agent.pem", "agent.key", "-tls1_2");
    ASSERT_NE(server.port(), 0) << server.output();
    temp_dir_t dir;
    put_file(dir / "relay.py", starttls_relay);
    tls_test::process_t relay("/usr/bin/python3 " + dir / "relay.py" + " " + std::to_string(server.port()),
                              dir / "relay.out");
    const int port = peer_port(relay);
    ASSERT_NE(port, 0) << relay.output();

    network::tls::certificate_list_t list;
    list.insert(tls_test::materials_t::cert(materials().path("ca.pem")));
    connection_t stack(std::make_shared<network::tls::impl::client::context>(true, list, "",
                                                                          runtime::security::nid_zarvo_server_auth));
    ASSERT_TRUE(stack.connect(port));
    stack.send("plain request\n");
    ASSERT_TRUE(stack.receive("plain answer\n")) << relay.output();
    stack.layer->async_send_and_handshake(network::impl::make_request_from_string("STARTTLS\n"));
    stack.send("hello\n");
    EXPECT_TRUE(stack.receive("plain answer\nolleh\n")) << relay.output() << server.output();
    EXPECT_TRUE(relay.wait_for("starttls"));
}

// The address text the protocol reports for a connection is the socket's own
// endpoint as the peer sees it (address and port, no scheme); a unix-domain
// connection and a stack without a connection have none.
TEST(ConnectionStack, AddressTextIsTheLocalEndpoint)
{
    socket_dir_t dir;
    struct row_t {
        const char* name;
        std::unique_ptr<peer_t> peer;
    };
    row_t rows[] = {{"tcp", std::make_unique<peer_t>()}, {"unix domain", std::make_unique<peer_t>(dir / "s")}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        connection_t stack;
        EXPECT_EQ(stack.layer->connection_address_text({}), "");
        stack.layer->connect(row.peer->spec());
        const int fd = row.peer->accept();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(run_until(stack.io, [&] { return !stack.up->events.empty(); }));
        ASSERT_EQ(stack.up->events[0], "connected 1 ");
        std::string expected;
        sockaddr_storage seen{};
        socklen_t length = sizeof seen;
        ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&seen), &length), 0);
        if (seen.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&seen);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            expected = std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
        }
        EXPECT_EQ(stack.layer->connection_address_text({}), expected);
    }
}
