// The agent's handshake and login against the management-server test peer
// over real loopback TCP: negotiation, the server's GOST signature, the
// filters switched on as negotiated (zlib, GOST 28147-89, TLS), the login and
// registration roads and the control commands. The peer sends each
// filter-switching command and the first filtered bytes (a NOOP) in one write.
#include <gtest/gtest.h>

#include "log_capture.hpp"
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

// Registration roads: NEWBIE -> GOTIT and EMPLACE -> EMPLACED, with the
// password sealed for the agent's key block from 3.1 and in the old
// parameter form below it; the agent then logs in with what it got.
TEST(PeerSession, RegistrationHandsOutCredentials)
{
    const std::string old_password = "Stn-pw-91", new_password = "New-pw-37";
    // HMAC-MD5 of the EMPLACED extra text "xyz" keyed with the new password
    // (openssl dgst -md5 -hmac New-pw-37).
    const std::string emplaced_login = "f58604b8fd26e002c76c908ff1040714";
    const std::vector<std::string> ready = {"send AUTHORIZE OK 0 0"};
    const std::vector<std::string> ready_362 = {"expect OFFLINEDONE %Z"};
    const std::vector<std::string> ready_30 = {"zlib", "send NOOP", "expect OFFLINEDONE %Z"};
    struct row_t {
        const char* name;
        const char* version;
        bool group;  // registers through a group (EMPLACE), else as a newbie
        std::vector<std::string> script;
    };
    const row_t rows[] = {
        {"NEWBIE/GOTIT at 3.62: sealed body, block keyed with the station id",
         "3.62",
         false,
         {"handshake", "expect ~NEWBIE box [0-9]+ newbie-1 %Z %Z %Z .+", "sealed-body New-pw-37",
          "send GOTIT OK station-9", "expect START", "send CHALLENGE {random}", "login station-9"}},
        {"NEWBIE/GOTIT wait, then OK at 3.62",
         "3.62",
         false,
         {"handshake", "expect ~NEWBIE box [0-9]+ newbie-1 %Z %Z %Z .+", "send GOTIT wait", "send PING 1",
          "expect ~PONG 1 [0-9]+", "sealed-body New-pw-37", "send GOTIT OK station-9", "expect START",
          "send CHALLENGE {random}", "login station-9"}},
        {"NEWBIE/GOTIT at 3.0: password in the parameters",
         "3.0",
         false,
         {"handshake", "expect ~NEWBIE box [0-9]+ newbie-1", "send GOTIT OK station-9 {sealed:station-9:New-pw-37}",
          "expect START", "send CHALLENGE {random}", "login station-9"}},
        {"EMPLACE/EMPLACED at 3.62: sealed body, block keyed with the password",
         "3.62",
         true,
         {"handshake", "expect START", "send CHALLENGE {random}", "expect ~EMPLACE grp rate [0-9a-f]{32} box",
          "sealed-body New-pw-37", "send EMPLACED OK station-9 xyz",
          "expect ~LOGIN [0-9]+ station-9 " + emplaced_login + " box .*"}},
        {"EMPLACE/EMPLACED at 3.0: password in the parameters",
         "3.0",
         true,
         {"handshake", "expect START", "send CHALLENGE {random}", "expect ~EMPLACE grp rate [0-9a-f]{32}",
          "send EMPLACED OK station-9 {sealed:station-9:New-pw-37} xyz",
          "expect ~LOGIN [0-9]+ station-9 " + emplaced_login + " box .*"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The peer checks LOGIN with the new password after GOTIT; it keys
        // the check of EMPLACE's key block with the station's own password.
        server_peer_t peer(row.script + ready + (row.version == std::string("3.0") ? ready_30 : ready_362),
                           {row.version, "AGENT,COMP,FL:VINTARO", row.group ? old_password : new_password});
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        std::vector<std::string> credentials;
        s.client->on_credentials.connect(
            [&](const char* id, const char* password) { credentials.push_back(std::string(id) + " " + password); });
        auto params = peer_stack_t::station(peer);
        params.login.clear();
        params.password = old_password;
        if (row.group) {
            params.group_id = "grp";
            params.rate_id = "rate";
        } else {
            params.newbie_id = "newbie-1";
        }
        log_capture capture("ALL:DEBUG3");
        s.connect(peer, params);
        EXPECT_EQ(s.run_peer(peer), 0) << peer.trace();
        // No password reaches a log line, whatever the level.
        EXPECT_TRUE(capture.containing(old_password).empty()) << capture.containing(old_password).front();
        EXPECT_TRUE(capture.containing(new_password).empty()) << capture.containing(new_password).front();
        EXPECT_FALSE(capture.containing("AUTHORIZE").empty()) << "the framing is logged";
        EXPECT_EQ(s.connected, (std::vector<std::string>{"0 connected successfully"}));
        EXPECT_EQ(credentials, (std::vector<std::string>{"station-9 New-pw-37"}));
    }
}

// The agent's violations: the server's signature refused (on a plain and on
// a TLS channel, and a second one after the challenge was used), a server too
// old, a channel the station insists on and the server does not offer. The
// agent reports the violation, sends STOP and closes 5 s later on the test
// clock.
TEST(PeerSession, ViolationsEndTheConnection)
{
    struct row_t {
        const char* name;
        peer_options_t options;
        int encryption;
        std::vector<std::string> script;
        const char* violation;  // the agent's, reported to its subscribers (its start)
    };
    const row_t rows[] = {
        {"signature with a flipped bit",
         {"3.62", "AGENT,FL:VINTARO"},
         2,
         {"send PROTOCOL 3 62 AGENT,FL:VINTARO", "expect PROTOCOL 3 62 AGENT", "expect ~SIGNMESSAGE( [0-9a-f]{8}){8}",
          "send SIGNATURE {bad-signature}", "expect VIOLATION invalid%Sserver%Ssignature", "expect STOP",
          "expect-close 15"},
         "invalid server signature"},
        {"a second SIGNATURE after the challenge was used",
         {"3.62", "AGENT,FL:VINTARO"},
         2,
         opening("3 62 AGENT,FL:VINTARO", "3 62 AGENT") +
             std::vector<std::string>{"expect START", "send SIGNATURE {signature}",
                                      "expect ~VIOLATION Unexpected%Stransition.*ev_signature_arrived.*",
                                      "expect STOP", "expect-close 15"},
         "Unexpected transition"},
        {"signature with a flipped bit on a TLS channel",
         {"3.62", "AGENT,CRYPT,FL:VINTARO"},
         2,
         {"send PROTOCOL 3 62 AGENT,CRYPT,FL:VINTARO", "expect PROTOCOL 3 62 AGENT,CRYPT",
          "expect ~SIGNMESSAGE( [0-9a-f]{8}){8}", "send SIGNATURE {bad-signature}", "tls",
          "expect VIOLATION invalid%Sserver%Ssignature", "expect STOP", "expect-close 15"},
         "invalid server signature"},
        {"server protocol 2.17",
         {"2.17", "AGENT,FL:VINTARO"},
         2,
         {"send PROTOCOL 2 17 AGENT,FL:VINTARO", "expect VIOLATION Server%Sprotocol%Sis%Stoo%Sancient",
          "expect STOP", "expect-close 15"},  // and no PROTOCOL answer
         "Server protocol is too ancient"},
        {"encryption yes, not offered",
         {"3.62", "AGENT,COMP,FL:VINTARO"},
         1,
         {"send PROTOCOL 3 62 AGENT,COMP,FL:VINTARO", "expect VIOLATION incompatible%Sencryption%Ssettings",
          "expect STOP", "expect-close 15"},
         "incompatible encryption settings"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script, row.options);
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        auto params = peer_stack_t::station(peer);
        params.encryption = row.encryption;
        s.connect(peer, params);
        ASSERT_TRUE(s.run_until([&] { return !s.violations.empty() || peer.finished(); })) << peer.trace();
        // The test time until the client closes (the attempt's outcome comes
        // with the close); the peer then ends in real time. Only the close
        // timer is left to run, so whole seconds of test time do.
        const double took = s.advance_until([&] { return !s.connected.empty(); }, 1s, 30s);
        EXPECT_EQ(s.run_peer(peer), 0) << peer.trace();
        ASSERT_EQ(s.violations.size(), 1u);
        EXPECT_EQ(s.violations[0].rfind(row.violation, 0), 0u) << s.violations[0];
        EXPECT_GE(took, 5.0);
        EXPECT_LE(took, 10.0);
        EXPECT_EQ(s.connected.size(), 1u);
        EXPECT_NE(s.connected.front().rfind("0 ", 0), 0u) << s.connected.front();
    }
}

// The server's control commands once logged in: NOOP does nothing, PING is
// answered with the time, VIOLATION and STOP end the connection.
TEST(PeerSession, ControlCommandsWhenReady)
{
    const std::vector<std::string> login = {"session", "expect OFFLINEDONE %Z",
                                            "expect SFTPVFSLIST APPCTLDB REAL SYSINFO"};
    struct row_t {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> violations;  // the server's, passed up once ready
    };
    const row_t rows[] = {
        {"STOP", {"send NOOP", "send PING x%Sy", "expect ~PONG x%Sy [0-9]{19}", "send STOP", "expect-close 15"}, {}},
        {"VIOLATION", {"send VIOLATION bad station", "expect-close 15"}, {"bad station"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(login + row.script);
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        s.connect(peer);
        ASSERT_TRUE(s.run_until([&] { return !s.connected.empty(); })) << peer.trace();
        // Only the server's lines and the close timer are left: whole seconds
        // of test time.
        const double took = s.advance_until([&] { return s.disconnected; }, 1s, 30s);
        EXPECT_EQ(s.run_peer(peer), 0) << peer.trace();
        EXPECT_LE(took, 10.0);
        EXPECT_TRUE(s.disconnected);
        EXPECT_EQ(s.violations, row.violations);
    }
}

// The server turns the station away: the attempt ends with the status code
// and text the reply carries.
TEST(PeerSession, RefusalsReportTheirCodes)
{
    enum station_t { registered, newbie, group };
    struct row_t {
        const char* name;
        station_t station;
        std::vector<std::string> script;
        const char* outcome;  // "<code> <text>" of on_connected
    };
    const row_t rows[] = {
        {"AUTHORIZE goaway Expired",
         registered,
         {"handshake", "expect START", "send CHALLENGE {random}", "login station-7", "send AUTHORIZE goaway Expired",
          "close"},
         "5 Expired"},
        {"AUTHORIZE goaway with an overload",
         registered,
         {"handshake", "expect START", "send CHALLENGE {random}", "login station-7",
          "send AUTHORIZE goaway Server overloaded", "close"},
         "9 Server overloaded"},
        {"GOTIT goaway",
         newbie,
         {"handshake", "expect ~NEWBIE .*", "send GOTIT goaway", "expect STOP", "expect-close 15"},
         "4 newbie request has been rejected"},
        {"EMPLACED nowhere",
         group,
         {"handshake", "expect START", "send CHALLENGE {random}", "expect ~EMPLACE .*",
          "send EMPLACED nowhere Group%Sauthorization%Sfailed", "expect STOP", "expect-close 15"},
         "8 Group authorization failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_peer_t peer(row.script);
        ASSERT_TRUE(peer.started()) << peer.trace();
        peer_stack_t s;
        auto params = peer_stack_t::station(peer);
        if (row.station != registered)
            params.login.clear();
        if (row.station == newbie)
            params.newbie_id = "newbie-1";
        if (row.station == group)
            params.group_id = "grp";
        s.connect(peer, params);
        s.advance_until([&] { return peer.finished() && !s.connected.empty(); }, 250ms, 30s);
        EXPECT_EQ(peer.status(), 0) << peer.trace();
        EXPECT_EQ(s.connected, std::vector<std::string>{row.outcome}) << peer.trace();
    }
}
