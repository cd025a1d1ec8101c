// The agent's handshake and login against the management-server test peer
// over real loopback TCP: negotiation, the server's GOST signature, the
// filters switched on as negotiated (zlib, GOST 28147-89, TLS), the login and
// registration roads and the control commands. The peer sends each
// filter-switching command and the first filtered bytes (a NOOP) in one write.
#include <gtest/gtest.h>

#include "peer_stack.hpp"

using namespace peer_test;

namespace {

// The script lines up to SIGNATURE, and the agent's answer to PROTOCOL.
std::vector<std::string> opening(const std::string& protocol, const std::string& answer)
{
    return {"send PROTOCOL " + protocol, "expect PROTOCOL " + answer, "expect ~SIGNMESSAGE( [0-9a-f]{8}){8}",
            "send SIGNATURE {signature}"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(PeerSession, LoginWithTheNegotiatedFilters)
{
    const std::vector<std::string> login = {"expect START", "send CHALLENGE {random}", "login station-7"};
    const std::vector<std::string> noop = {"send NOOP"};
    // What the client sends once logged in, then a PING and the server's STOP.
    const std::vector<std::string> ready_311 = {"expect OFFLINEDONE %Z", "expect SFTPVFSLIST APPCTLDB REAL SYSINFO",
                                                "expect ~NETADDRESS( .*)?"};
    const std::vector<std::string> ready_30 = {"expect OFFLINEDONE %Z", "expect ~NETADDRESS( .*)?"};
    const std::vector<std::string> ping = {"send PING 42", "expect ~PONG 42 [0-9]{19}", "send STOP",
                                           "expect-close 10"};
    struct row_t {
        const char* name;
        peer_options_t options;
        std::vector<std::string> script;
    };
    const row_t rows[] = {
        {"3.62 zlib after SIGNATURE",
         {"3.62", "AGENT,COMP,FL:VINTARO"},
         opening("3 62 AGENT,COMP,FL:VINTARO", "3 62 AGENT,COMP") + std::vector<std::string>{"zlib"} + noop + login +
             std::vector<std::string>{"send AUTHORIZE OK 0 0"} + ready_311 + ping},
        {"3.62 TLS and zlib after SIGNATURE",
         {"3.62", "AGENT,COMP,CRYPT,FL:VINTARO"},
         opening("3 62 AGENT,COMP,CRYPT,FL:VINTARO", "3 62 AGENT,COMP,CRYPT") + std::vector<std::string>{"filters"} +
             noop + login + std::vector<std::string>{"send AUTHORIZE OK 0 0"} + ready_311 + ping},
        {"3.62 TLS alone",
         {"3.62", "AGENT,CRYPT,FL:VINTARO"},
         opening("3 62 AGENT,CRYPT,FL:VINTARO", "3 62 AGENT,CRYPT") + std::vector<std::string>{"tls"} + login +
             std::vector<std::string>{"send AUTHORIZE OK 0 0"} + ready_311 + ping},
        {"3.62 plain",
         {"3.62", "AGENT,FL:VINTARO"},
         opening("3 62 AGENT,FL:VINTARO", "3 62 AGENT") + login + std::vector<std::string>{"send AUTHORIZE OK 0 0"} +
             ready_311 + ping},
        {"3.0 zlib after AUTHORIZE",
         {"3.0", "AGENT,COMP,FL:VINTARO"},
         opening("3 0 AGENT,COMP,FL:VINTARO", "3 62 AGENT,COMP") + login +
             std::vector<std::string>{"send AUTHORIZE OK 0 0", "zlib"} + noop + ready_30 + ping},
        {"3.0 GOST and zlib after AUTHORIZE",
         {"3.0", "AGENT,COMP,CRYPT,FL:VINTARO"},
         opening("3 0 AGENT,COMP,CRYPT,FL:VINTARO", "3 62 AGENT,COMP,CRYPT") + login +
             std::vector<std::string>{"send AUTHORIZE OK {gost-block}", "filters"} + noop + ready_30 + ping},
        {"3.0 GOST alone",
         {"3.0", "AGENT,CRYPT,FL:VINTARO"},
         opening("3 0 AGENT,CRYPT,FL:VINTARO", "3 62 AGENT,CRYPT") + login +
             std::vector<std::string>{"send AUTHORIZE OK {gost-block}", "gost"} + noop + ready_30 + ping},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script, row.options);
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        s.connect(peer);
        // The agent closes 5 s (test clock) after the server's STOP.
        s.advance_until([&] { return peer.finished(); }, 250ms, 30s);
        EXPECT_EQ(peer.status(), 0) << peer.trace();
        EXPECT_EQ(s.connected, (std::vector<std::string>{"0 connected successfully"})) << peer.trace();
        EXPECT_TRUE(s.violations.empty()) << s.violations.front();
    }
}
