// What the agent's client learns from the socket under it, over the real
// stack and real loopback TCP: the connection's own address in LOGIN and
// NEWBIE, and a TLS server certificate the station does not trust, which is
// reported as the server's invalid signature.
#include <gtest/gtest.h>

#include <fstream>
#include "test_regex.hpp"
#include <sstream>

#include "child_process.hpp"
#include "peer_stack.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"

using namespace peer_test;

namespace {

// Relays the agent's connection to the scripted peer (its port the first
// argument) until the agent's first TLS record, then to openssl s_server run
// with the certificate and key given next; prints "port N", then "tls" at
// the switch. The scripted peer may end before the switch.
const char* const tls_relay = R"(
import os, select, socket, subprocess, sys, time
peer_port, cert, key, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
server = subprocess.Popen(['openssl', 's_server', '-accept', '127.0.0.1:0', '-cert', cert, '-key', key],
                          stdin=subprocess.PIPE, stdout=open(out, 'wb'), stderr=subprocess.STDOUT)
try:
    tls_port = 0
    for _ in range(2000):
        text = open(out, 'rb').read().decode(errors='replace')
        if 'ACCEPT 127.0.0.1:' in text:
            tls_port = int(text.split('ACCEPT 127.0.0.1:')[1].split()[0])
            break
        time.sleep(0.01)
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(1)
    print('port', listener.getsockname()[1], flush=True)
    agent, _ = listener.accept()
    up = socket.create_connection(('127.0.0.1', peer_port))
    tls = None
    while True:
        ready, _, _ = select.select([s for s in (agent, up, tls) if s], [], [])
        for s in ready:
            data = s.recv(65536)
            if s is agent:
                if not data:
                    sys.exit(0)
                if tls is None and b'\x16' in data:
                    at = data.index(b'\x16')
                    if up and at:
                        up.sendall(data[:at])
                    data = data[at:]
                    tls = socket.create_connection(('127.0.0.1', tls_port))
                    print('tls', flush=True)
                (tls or up).sendall(data)
            elif s is up:
                if not data:
                    up.close()
                    up = None
                elif tls is None:
                    agent.sendall(data)
            else:
                if not data:
                    sys.exit(0)
                agent.sendall(data)
finally:
    server.kill()
)";

// A child process in its own process group, its output in a file; the whole
// group is killed when it is destroyed.
class relay_t {
public:
    relay_t(const std::vector<std::string>& args, const std::string& output)
        : output_(output), process_(args, {.output = output, .group = true})
    {
    }

    std::string output() const { return get_file(output_); }
    // The port of its first line "port N"; 0 when none comes within 30 s.
    int port()
    {
        const auto line = [&] {
            const std::string out = output();
            return out.rfind("port ", 0) == 0 && out.find('\n') != std::string::npos;
        };
        return process_.wait_until(line) ? std::stoi(output().substr(5)) : 0;
    }

private:
    std::string output_;
    child_process_t process_;
};

}  // namespace

// LOGIN and NEWBIE carry the connection's own address: the socket's local
// endpoint while the agent is connected, as the peer received it.
TEST(PeerTransport, IdentificationCarriesTheLocalEndpoint)
{
    struct row_t {
        const char* name;
        std::vector<std::string> script;
        const char* newbie_id;
        std::regex sent;  // in the peer's trace; the address is its second group
    };
    const row_t rows[] = {
        {"LOGIN at 3.62",
         {"handshake", "expect START", "send CHALLENGE {random}", "login station-7"},
         "",
         std::regex("<< [0-9]+ LOGIN (\\S+ ){7}(\\S+)")},
        {"NEWBIE at 3.62",
         {"handshake", "expect ~NEWBIE box [0-9]+ newbie-1 %Z %Z %Z .+"},
         "newbie-1",
         std::regex("<< [0-9]+ NEWBIE T[0-9]+ (\\S+ ){6}(\\S+)")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script, {"3.62", "AGENT,FL:VINTARO"});
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        auto params = peer_stack_t::station(peer);
        if (*row.newbie_id) {
            params.login.clear();
            params.newbie_id = row.newbie_id;
        }
        s.connect(peer, params);
        std::string local;
        ASSERT_TRUE(s.run_until([&] { return !(local = s.layer->connection_address_text({})).empty(); }));
        EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
        EXPECT_EQ(s.run_peer(peer), 0) << peer.trace();
        const std::string trace = peer.trace();
        std::smatch found;
        ASSERT_TRUE(std::regex_search(trace, found, row.sent)) << trace;
        EXPECT_EQ(found[2].str(), local) << trace;
    }
}

// The server's TLS certificate does not chain to the station's trusted
// certificates: the session ends with the invalid-signature failure.
TEST(PeerTransport, UntrustedServerCertificateIsAnInvalidSignature)
{
    temp_dir_t dir;
    int status = -1;
    shell_output("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=untrusted -days 2 -keyout " + dir / "tls.key" +
                     " -out " + dir / "tls.pem" + " 2>&1",
                 &status);
    ASSERT_EQ(status, 0);
    server_peer_t peer({"send PROTOCOL 3 62 AGENT,CRYPT,FL:VINTARO", "expect PROTOCOL 3 62 AGENT,CRYPT",
                        "expect ~SIGNMESSAGE( [0-9a-f]{8}){8}", "send SIGNATURE {signature}"},
                       {"3.62", "AGENT,CRYPT,FL:VINTARO"});
    ASSERT_TRUE(peer.started()) << peer.trace();
    put_file(dir / "relay.py", tls_relay);
    relay_t relay({"/usr/bin/python3", dir / "relay.py", std::to_string(peer.port()), dir / "tls.pem",
                   dir / "tls.key", dir / "s_server.out"},
                  dir / "relay.out");
    const int port = relay.port();
    ASSERT_NE(port, 0) << relay.output();

    peer_stack_t s;
    s.client->connect("tcp/127.0.0.1:" + std::to_string(port), peer_stack_t::station(peer));
    ASSERT_TRUE(s.run_until([&] { return !s.connected.empty(); }, std::chrono::seconds(30))) << relay.output();
    EXPECT_EQ(s.connected, std::vector<std::string>{"3 invalid server signature"}) << peer.trace();
    EXPECT_NE(relay.output().find("tls"), std::string::npos) << relay.output();
}
