// The connection layer over a stand-in transformation layer: negotiation,
// channel decisions, the server signature, control commands, the violation
// procedure and the smart disconnect on simulated time.
#include "proto/c2s/client.hpp"

#include <gtest/gtest.h>

#include <openssl/objects.h>

#include "test_regex.hpp"

#include "fake_transformation.hpp"
#include "server_key.hpp"
#include "log_capture.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/start/statics.hpp"
#include "raised.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/time_units.hpp"

using namespace network::proto;
using c2s::client_t;

namespace {

// Records the events the connection layer raises.
struct above_t : client_t::events_t {
    std::vector<std::string> events;
    std::vector<std::string> own_names;
    void on_disconnected(const std::string& r) override { events.push_back("disconnected " + r); }
    void on_violation(const char* r) override { events.push_back(std::string("violation ") + r); }
    void on_connected(bool ok, const std::string&) override { events.push_back(ok ? "connected" : "not connected"); }
    void on_invalid_signature() override { events.push_back("invalid signature"); }
    void on_handshake(int stage) override { events.push_back("handshake " + std::to_string(stage)); }
    void on_server_violation(const std::string& r) override { events.push_back("server violation " + r); }
    void on_emplaced(const std::string& id, const std::string& pw, const std::string& extra) override
    {
        events.push_back("emplaced " + id + " " + pw + " " + extra);
    }
    void on_not_emplaced(const std::string& r) override { events.push_back("not emplaced " + r); }
    void collect_capabilities(const c2s::capabilities_t&, c2s::capabilities_t& own) override
    {
        for (const auto& n : own_names)
            own.add(n);
    }
    void on_try_next_server() override { events.push_back("try next"); }
};

struct connection_t {
    std::shared_ptr<fake_transformation_t> lower = std::make_shared<fake_transformation_t>();
    std::shared_ptr<above_t> above = std::make_shared<above_t>();
    bool session_ready = false;
    std::shared_ptr<client_t> client;
    uint32_t in_seq = 0;

    explicit connection_t(connection_params_t params = {})
    {
        client = client_t::create(lower, "AGENT", [this] { return session_ready; });
        client->subscribe(above);
        client->connect("tcp/127.0.0.1:2193", params);
        lower->io.poll();
        lower->connected();
    }
    void server(const std::string& line)
    {
        lower->receive(std::to_string(in_seq++) + " " + line + "\r\n");
        lower->io.poll();
        lower->io.restart();
    }
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const auto& s : lower->sent)
            out.push_back(s.bytes.substr(s.bytes.find(' ') + 1));
        return out;
    }
    // Whether `line` was sent (a VIOLATION is followed by the STOP of the
    // smart disconnect once it is written).
    bool sent_line(const std::string& line) const
    {
        const auto all = sent();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool has_control(const std::string& c) const
    {
        return std::find(lower->controls.begin(), lower->controls.end(), c) != lower->controls.end();
    }
};

}  // namespace

TEST(Connection, ProtocolAnswerAndChallenge)
{
    connection_t c;
    EXPECT_TRUE(c.has_control("connect tcp/127.0.0.1:2193"));
    c.server("PROTOCOL 3 62 AGENT,COMP,FL:VINTARO");
    const auto sent = c.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "PROTOCOL 3 62 AGENT,COMP\r\n");
    EXPECT_TRUE(std::regex_match(sent[1], std::regex("SIGNMESSAGE [0-9a-f]{8}( [0-9a-f]{8}){7}\r\n"))) << sent[1];
    EXPECT_EQ(c.client->flavour(), c2s::flavour_vintaro);
    EXPECT_TRUE(c.client->compression_on());
    EXPECT_EQ(c.above->events, (std::vector<std::string>{"connected", "handshake 0"}));
}

TEST(Connection, NegotiationTable)
{
    struct row_t {
        const char* server;
        const char* agreed;
        const char* word;
        c2s::flavour_t flavour;
        bool violation;
    };
    const row_t rows[] = {
        {"3 70 AGENT", "3.62", "newest", c2s::flavour_vintaro, false},
        {"2 20 AGENT", "2.20", "older", c2s::flavour_vintaro, false},
        {"3 62 AGENT", "3.62", "the same", c2s::flavour_vintaro, false},
        {"2 30 AGENT", "2.30", "older", c2s::flavour_polmira, false},
        {"2 29 AGENT", "2.29", "older", c2s::flavour_vintaro, false},
        {"3 0 AGENT", "3.0", "older", c2s::flavour_vintaro, false},
        {"3 0 AGENT,FL:POLMIRA", "3.0", "older", c2s::flavour_polmira, false},
        {"2 17 AGENT", "2.17", "older", c2s::flavour_vintaro, true},
        {"2 18 AGENT", "2.18", "older", c2s::flavour_vintaro, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        log_capture capture("TextProto/Client/C2S:TRACE3");
        connection_t c;
        c.server(std::string("PROTOCOL ") + row.server);
        EXPECT_EQ(std::to_string(c.client->agreed_major()) + "." + std::to_string(c.client->agreed_minor()),
                  row.agreed);
        EXPECT_EQ(c.client->flavour(), row.flavour);
        const auto texts = capture.texts();
        const std::string flavour = row.flavour == c2s::flavour_polmira ? "Polmira" : "Vintaro";
        bool found = false;
        for (const auto& t : texts)
            found |= t.find("(" + std::string(row.word) + " protocol), negotiate to " + row.agreed) != std::string::npos &&
                     t.find("server (" + flavour + ")") != std::string::npos;
        EXPECT_TRUE(found);
        const bool violated = !c.sent().empty() && c.sent()[0] == "VIOLATION Server%Sprotocol%Sis%Stoo%Sancient\r\n";
        EXPECT_EQ(violated, row.violation);
        if (row.violation) {
            EXPECT_EQ(c.sent().size(), 1u) << "no PROTOCOL answer to a server too old";
        }
        if (std::string(row.server) == "3 0 AGENT") {
            EXPECT_NE(std::find(texts.begin(), texts.end(),
                                "Server protocol version 3.0 but do not have flavour (Vintaro guessed)"),
                      texts.end());
        }
    }
}

TEST(Connection, ChannelDecisions)
{
    struct row_t {
        int compression, encryption;
        const char* server;
        const char* answer_or_error;
        c2s::crypt_type_t crypt;
        const char* plain_warning = nullptr;  // the reason the WARNING line gives
    };
    const row_t rows[] = {
        {c2s::possible, c2s::possible, "3 62 AGENT", "PROTOCOL 3 62 AGENT\r\n", c2s::crypt_none,
         "the server offers no encryption"},
        {c2s::possible, c2s::possible, "3 62 AGENT,COMP,CRYPT", "PROTOCOL 3 62 AGENT,COMP,CRYPT\r\n", c2s::crypt_tls},
        {c2s::possible, c2s::possible, "3 0 AGENT,CRYPT", "PROTOCOL 3 62 AGENT,CRYPT\r\n", c2s::crypt_gost},
        {c2s::no, c2s::no, "3 62 AGENT,COMP,CRYPT", "PROTOCOL 3 62 AGENT\r\n", c2s::crypt_none, "local settings"},
        {c2s::yes, c2s::yes, "3 62 AGENT,COMP,CRYPT", "PROTOCOL 3 62 AGENT,COMP,CRYPT\r\n", c2s::crypt_tls},
        // Encryption is decided (plain) before compression is refused.
        {c2s::yes, c2s::possible, "3 62 AGENT", "incompatible compression settings", c2s::crypt_none,
         "the server offers no encryption"},
        {c2s::possible, c2s::yes, "3 62 AGENT,COMP", "incompatible encryption settings", c2s::crypt_none},
        {c2s::possible, c2s::possible, "3 62 OTHER", "this server does not support \"AGENT\" protocol", c2s::crypt_none},
        {c2s::possible, c2s::possible, "3 x AGENT", "invalid remote protocol version", c2s::crypt_none},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        connection_params_t params;
        params.compression = row.compression;
        params.encryption = row.encryption;
        log_capture capture("TextProto/Client/C2S:WARNING");
        connection_t c(params);
        c.server(std::string("PROTOCOL ") + row.server);
        const auto warnings = capture.containing("the channel to the server is not encrypted");
        if (row.plain_warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(row.plain_warning), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings[0];
        }
        const auto sent = c.sent();
        ASSERT_FALSE(sent.empty());
        if (sent[0].rfind("PROTOCOL", 0) == 0) {
            EXPECT_EQ(sent[0], row.answer_or_error);
            EXPECT_EQ(c.client->encryption_type(), row.crypt);
        } else {
            std::string quoted;
            runtime::quote(row.answer_or_error, std::strlen(row.answer_or_error), quoted);
            EXPECT_EQ(sent[0], "VIOLATION " + quoted + "\r\n");
        }
    }
    connection_t named;
    named.above->own_names = {"ZZ", "AA"};
    named.server("PROTOCOL 3 62 AGENT");
    EXPECT_EQ(named.sent()[0], "PROTOCOL 3 62 AGENT,AA,ZZ\r\n");
}

TEST(Connection, ServerSignature)
{
    network::timers::manual_time time;
    server_key_t server;
    connection_params_t params;
    params.certificates.insert(server.cert);
    connection_t c(params);
    c.server("PROTOCOL 3 0 AGENT");
    uint32_t challenge[8];
    {
        const std::string line = c.sent()[1];
        auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(line.substr(12, 71)), false);
        auto it = words.cbegin();
        cmd::handler::base_impl::parse_request_id(it, challenge);
    }
    c.server("SIGNATURE" + server.signature(challenge));
    EXPECT_EQ(c.above->events.back(), "handshake 2");
    EXPECT_TRUE(c.client->has_server_key());
    // The challenge was used: the same signature again is refused.
    c.server("SIGNATURE" + server.signature(challenge));
    EXPECT_EQ(c.above->events.back(), "invalid signature");
    EXPECT_TRUE(c.sent_line("VIOLATION invalid%Sserver%Ssignature\r\n"));

    // A flipped bit: refused, VIOLATION, then STOP once it is written, closed
    // at the latest 5 s later on the test clock.
    connection_t bad(params);
    bad.server("PROTOCOL 3 0 AGENT");
    {
        const std::string line = bad.sent()[1];
        auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(line.substr(12, 71)), false);
        auto it = words.cbegin();
        cmd::handler::base_impl::parse_request_id(it, challenge);
    }
    std::string signature = server.signature(challenge);
    signature[8] = signature[8] == '0' ? '1' : '0';
    bad.server("SIGNATURE" + signature);
    EXPECT_NE(std::find(bad.above->events.begin(), bad.above->events.end(), "invalid signature"), bad.above->events.end());
    const auto sent = bad.sent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[2], "VIOLATION invalid%Sserver%Ssignature\r\n");
    EXPECT_EQ(sent[3], "STOP\r\n");
    EXPECT_FALSE(bad.has_control("disconnect"));
    time.advance(5 * runtime::time::ticks_per_second);
    EXPECT_TRUE(network::timers::run_until(bad.lower->io, [&] { return bad.has_control("disconnect"); }));

    // Below 2.30: no challenge, and SIGNATURE carries the message: 24 words.
    connection_t old(params);
    old.server("PROTOCOL 2 20 AGENT");
    EXPECT_EQ(old.sent().size(), 1u);
    const uint32_t message[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string words;
    for (uint32_t w : message)
        words += " " + std::to_string(w);
    old.server("SIGNATURE" + server.signature(message));
    EXPECT_TRUE(old.sent_line("VIOLATION command%SSIGNATURE%Swants%S24%Sparameters%Sat%Sleast%Sinstead%Sof%S16%Sreceived\r\n"));
    connection_t old2(params);
    old2.server("PROTOCOL 2 20 AGENT");
    log_capture capture("TextProto/Client/C2S:WARNING");
    old2.server("SIGNATURE 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008" +
                server.signature(message));
    EXPECT_EQ(old2.above->events.back(), "handshake 2");
    EXPECT_EQ(capture.containing("signed a message of its own choosing").size(), 1u);
}

TEST(Connection, ControlCommands)
{
    network::timers::manual_time time;
    connection_t c;
    c.server("PROTOCOL 2 3 AGENT");
    c.server("PING 42");
    EXPECT_TRUE(c.sent_line("PONG 42\r\n")) << "2.3 is too ancient, and the layer goes on";
    connection_t now;
    now.server("PROTOCOL 3 62 AGENT");
    now.server("PING 42");
    const std::string pong = now.sent().back();
    ASSERT_EQ(pong.rfind("PONG 42 ", 0), 0u) << pong;
    const int64_t at = std::stoll(pong.substr(8));
    EXPECT_LT(std::llabs(at - runtime::timestamp_t::now().value), runtime::time::ticks_per_second);
    now.server("PING");
    EXPECT_TRUE(now.sent_line("VIOLATION command%SPING%Swants%S1%Sparameter%Sat%Sleast%Sinstead%Sof%S0%Sreceived\r\n"));

    connection_t stop;
    stop.server("NOOP");
    stop.server("STOP");
    EXPECT_EQ(stop.sent().back(), "STOP\r\n");
    time.advance(5 * runtime::time::ticks_per_second);
    EXPECT_TRUE(network::timers::run_until(stop.lower->io, [&] { return stop.has_control("disconnect"); }));
    EXPECT_FALSE(stop.client->server_info().try_next_server);

    connection_t violation;
    violation.server("VIOLATION Please try later");
    EXPECT_NE(std::find(violation.above->events.begin(), violation.above->events.end(),
                        "server violation Please try later"),
              violation.above->events.end());
    EXPECT_EQ(violation.sent().back(), "STOP\r\n");
}

// One STOP per close, whatever began it and whatever asks for the close
// again meanwhile; the first STOP's wait stands, and the next connection
// sends its own.
TEST(Connection, OneStopPerClose)
{
    network::timers::manual_time time;
    const struct {
        const char* name;
        std::vector<std::string> steps;  // a server line, "disconnect" for a local one
    } rows[] = {
        {"the server's STOP, then a local disconnect", {"STOP", "disconnect"}},
        {"two local disconnects", {"disconnect", "disconnect"}},
        {"the server's VIOLATION, then its STOP", {"VIOLATION Please try later", "STOP"}},
        {"a violation of ours, then the server's STOP", {"PING", "STOP"}},
        {"the server's STOP, then a violation of ours", {"STOP", "PING"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        connection_t c;
        c.server("PROTOCOL 3 62 AGENT");
        for (const auto& step : row.steps) {
            if (step == "disconnect")
                c.client->disconnect(true);
            else
                c.server(step);
            c.lower->io.poll();
            c.lower->io.restart();
        }
        const auto stops = [&] {
            const auto all = c.sent();
            return std::count(all.begin(), all.end(), "STOP\r\n");
        };
        EXPECT_EQ(stops(), 1);
        time.advance(5 * runtime::time::ticks_per_second);
        EXPECT_TRUE(network::timers::run_until(c.lower->io, [&] { return c.has_control("disconnect"); }));
        c.lower->disconnected("closed");
        c.lower->connected();
        c.client->disconnect(true);
        EXPECT_EQ(stops(), 2);
    }
}

TEST(Connection, DisconnectAndNextServer)
{
    connection_t idle;
    idle.lower->disconnected("x");
    idle.lower->controls.clear();
    idle.lower->sent.clear();
    idle.client->disconnect(false);
    EXPECT_TRUE(idle.has_control("disconnect"));
    EXPECT_TRUE(idle.lower->sent.empty()) << "nothing sent while not connected";

    // A violation before the session is established, with try-next set: no
    // subscriber hears it; the close tries the next server.
    connection_t c;
    c.server("PROTOCOL 3 62 OTHER");
    EXPECT_EQ(std::count(c.above->events.begin(), c.above->events.end(),
                         "violation this server does not support \"AGENT\" protocol"),
              0);
    c.lower->disconnected("closed");
    EXPECT_TRUE(c.has_control("reconnect_next 0"));
    EXPECT_EQ(c.above->events.back(), "disconnected closed");
    EXPECT_EQ(c.above->events[c.above->events.size() - 2], "try next");

    log_capture capture("TextProto/Client/C2S:INFO");
    connection_t final_close;
    final_close.client->disconnect(true);
    final_close.lower->disconnected("closed");
    EXPECT_FALSE(final_close.has_control("reconnect_next 0"));
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "\"tcp://127.0.0.1:2193\" unable to handshake"), texts.end());
}

// With TRACE on, creation lists the host's interfaces (loopback among them).
TEST(Connection, InterfaceListingAtCreation)
{
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced);
        log_capture capture(traced ? "TextProto/Client/C2S:TRACE" : "TextProto/Client/C2S:INFO");
        connection_t c;
        EXPECT_EQ(capture.containing("Found ").size(), traced ? 1u : 0u);
        EXPECT_EQ(capture.containing("  lo, 127.0.0.1").size(), traced ? 1u : 0u);
    }
}

TEST(Connection, VersionBoundsAtConnect)
{
    connection_t c;
    for (auto [major, minor, text] : {std::tuple{2u, 17u, "requested the older version of the protocol supported (2.17)"},
                                      std::tuple{3u, 63u, "requested the newer version of the protocol supported (3.63)"}}) {
        connection_params_t params;
        params.protocol_major = major;
        params.protocol_minor = minor;
        params.login = "changed";
        EXPECT_EQ(raised([&] { c.client->connect("tcp/x", params); }), text);
        EXPECT_EQ(c.client->server_info().login, "");
    }
}

// The record's own keys stay beside the certificates' keys; a certificate
// that cannot be read changes nothing.
TEST(Connection, ServerKeysFromTheRecordAndItsCertificates)
{
    network::timers::manual_time time;
    server_key_t server, other;
    const auto key_of = [](const server_key_t& s) {
        return std::make_shared<runtime::security::gost_signature_t>(s.key);
    };
    struct row_t {
        const char* label;
        std::vector<std::shared_ptr<runtime::security::gost_signature_t>> keys;
        std::shared_ptr<runtime::security::gost_certificate_t> cert;
    };
    const row_t rows[] = {
        {"key text only", {key_of(server)}, nullptr},
        {"key text beside another certificate", {key_of(server)}, other.cert},
        {"certificate beside another key text", {key_of(other)}, server.cert},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        connection_params_t params;
        params.server_keys = row.keys;
        if (row.cert)
            params.certificates.insert(row.cert);
        connection_t c(params);
        EXPECT_EQ(c.client->server_info().server_keys.size(), row.keys.size() + (row.cert ? 1 : 0));
        c.server("PROTOCOL 3 0 AGENT");
        uint32_t challenge[8];
        auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(c.sent()[1].substr(12, 71)), false);
        auto it = words.cbegin();
        cmd::handler::base_impl::parse_request_id(it, challenge);
        c.server("SIGNATURE" + server.signature(challenge));
        EXPECT_EQ(c.above->events.back(), "handshake 2");
        EXPECT_TRUE(c.client->has_server_key());
    }

    connection_params_t first;
    first.login = "first";
    first.server_keys = {key_of(server)};
    connection_t c(first);
    c.lower->controls.clear();
    connection_params_t broken;
    broken.login = "second";
    // An empty holder: no key can be read from it.
    broken.certificates.insert(std::make_shared<runtime::security::gost_certificate_t>());
    EXPECT_NE(raised([&] { c.client->connect("tcp/127.0.0.2:2193", broken); }), "<nothing raised>");
    c.lower->io.poll();
    EXPECT_EQ(c.client->server_info().login, "first");
    EXPECT_EQ(c.client->server_info().server_keys.size(), 1u);
    EXPECT_TRUE(c.lower->controls.empty());
}

TEST(Connection, Emplaced)
{
    network::timers::manual_time time;
    connection_t nowhere;
    nowhere.server("PROTOCOL 3 62 AGENT");
    nowhere.server("EMPLACED nowhere Group%Sauthorization%Sfailed");
    EXPECT_NE(std::find(nowhere.above->events.begin(), nowhere.above->events.end(),
                        "not emplaced Group authorization failed"),
              nowhere.above->events.end());
    EXPECT_FALSE(nowhere.client->server_info().try_next_server);
    EXPECT_EQ(nowhere.sent().back(), "STOP\r\n");

    connection_t empty;
    empty.server("PROTOCOL 3 1 AGENT");
    empty.server("EMPLACED N OK station extra");
    EXPECT_TRUE(empty.sent_line("VIOLATION missed%Sdatastream%Swith%Sencrypted%Spassword\r\n"));

    connection_t bad;
    bad.server("PROTOCOL 3 62 AGENT");
    bad.server("EMPLACED N maybe x");
    EXPECT_TRUE(bad.sent_line("VIOLATION invalid%Sserver%Sresponse%Mexpected%SOK%Sor%Snowhere\r\n"));

    // Before 3.1 the password travels GOST-encrypted with the identifier as key.
    std::string password = "s3cret-pw";
    runtime::gost::cipher_t cipher;
    const std::string id = "station-1";
    cipher.init(id.data(), id.size(), 0, 0);
    cipher.encrypt(password.data(), password.data(), password.size());
    std::string quoted;
    runtime::quote(password.data(), password.size(), quoted);
    log_capture capture("ALL:DEBUG3");
    connection_t old;
    old.server("PROTOCOL 3 0 AGENT");
    old.server("EMPLACED OK " + id + " " + quoted + " extra");
    EXPECT_EQ(old.above->events.back(), "emplaced station-1 s3cret-pw extra");
    EXPECT_EQ(old.client->server_info().login, id);
    EXPECT_EQ(old.client->server_info().password, "s3cret-pw");
    for (const auto& t : capture.texts())
        EXPECT_EQ(t.find("s3cret-pw"), std::string::npos) << t;
}

TEST(Connection, StatisticsLineAtDestruction)
{
    log_capture capture("TextProto/Client/C2S:DEBUG3");
    {
        auto lower = std::make_shared<fake_transformation_t>();
        auto client = client_t::create(lower, "AGENT", nullptr);
    }
    const auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "tcp://127.0.0.1:2193: dead 0/0 (0/0)"), texts.end());
}

TEST(Connection, TlsContextForTheChannel)
{
    server_key_t server;
    // A rejected signature on a TLS channel: the context is rebuilt unchecked
    // (only to send VIOLATION), then the filters start on it.
    connection_t rejected;
    rejected.server("PROTOCOL 3 62 AGENT,CRYPT");
    ASSERT_EQ(rejected.client->encryption_type(), c2s::crypt_tls);
    std::string zeros;
    for (int i = 0; i < 16; ++i)
        zeros += " 00000001";
    rejected.server("SIGNATURE" + zeros);
    EXPECT_TRUE(rejected.has_control("set_context"));
    ASSERT_GE(rejected.lower->sent.size(), 3u);
    EXPECT_EQ(rejected.lower->sent[2].how, "handshake") << "the empty direct send starts TLS";
    EXPECT_TRUE(rejected.sent_line("VIOLATION invalid%Sserver%Ssignature\r\n"));

    // A checking context needs certificates.
    connection_t bare;
    bare.server("PROTOCOL 3 62 AGENT,CRYPT");
    EXPECT_EQ(raised([&] { bare.client->create_ssl_context(false); }), "no way to create SSL context");
}


// The server's signature made by the openssl command line (GOST engine) over
// the challenge: the 32 signed bytes are the eight words, each least
// significant byte first; pkeyutl writes s then r, big-endian; SIGNATURE
// carries r then s, each as eight words, least significant word first.
TEST(Connection, SignatureMadeByOpenssl)
{
    temp_dir_t dir;
    const std::string key = dir / "server.key", cert = dir / "server.pem", msg = dir / "msg", sig = dir / "sig";
    // Server certificates carry the private-key UUID extension (its value the
    // raw UUID text), as the product's certificates do.
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, OBJ_nid2obj(runtime::security::nid_private_key_uuid), 1);
    const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    std::string uuid_hex;
    for (unsigned char ch : uuid) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", ch);
        uuid_hex += two;
    }
    shell_output("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out " + key +
                 " 2>/dev/null && openssl req -engine gost -x509 -new -key " + key +
                 " -md_gost94 -subj /CN=server -days 30 -addext " + std::string(oid) + "=DER:" + uuid_hex +
                 " -out " + cert + " 2>/dev/null && openssl req -engine gost -x509 -new -key " + key +
                 " -md_gost94 -subj /CN=plain -days 30 -out " + cert + ".plain 2>/dev/null");
    // A certificate without the extension still gives its key, with an empty id.
    for (const bool with_uuid : {true, false})
    for (bool flip : {false, true}) {
        SCOPED_TRACE(std::string(flip ? "flipped bit" : "as signed") + (with_uuid ? "" : ", no UUID"));
        auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
        certificate->load((with_uuid ? cert : cert + ".plain").c_str());
        connection_params_t params;
        params.certificates.insert(certificate);
        log_capture warnings("TextProto/Client/C2S:WARNING");
        connection_t c(params);
        ASSERT_EQ(c.client->server_info().server_keys.size(), 1u);
        EXPECT_EQ(c.client->server_info().server_keys[0]->uuid(), with_uuid ? uuid : "");
        EXPECT_EQ(warnings.containing("carries no private key UUID").size(), with_uuid ? 0u : 1u);
        c.server("PROTOCOL 3 0 AGENT");
        uint32_t challenge[8];
        auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(c.sent()[1].substr(12, 71)), false);
        auto it = words.cbegin();
        cmd::handler::base_impl::parse_request_id(it, challenge);
        std::string bytes(32, '\0');
        for (int i = 0; i < 8; ++i)
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + b] = static_cast<char>(challenge[i] >> (8 * b));
        put_file(msg, bytes);
        shell_output("openssl pkeyutl -engine gost -sign -inkey " + key + " -in " + msg + " -out " + sig +
                     " 2>/dev/null");
        const std::string signature = get_file(sig);
        ASSERT_EQ(signature.size(), 64u);
        // s then r, each big-endian.
        std::string line = "SIGNATURE";
        for (const size_t half : {size_t(32), size_t(0)})
            for (int word = 0; word < 8; ++word) {
                uint32_t w = 0;
                for (int b = 0; b < 4; ++b)
                    w |= uint32_t(static_cast<unsigned char>(signature[half + 31 - (4 * word + b)])) << (8 * b);
                if (flip && half == 32 && word == 0)
                    w ^= 1;
                char text[12];
                std::snprintf(text, sizeof text, " %08x", w);
                line += text;
            }
        c.server(line);
        if (flip) {
            EXPECT_TRUE(c.sent_line("VIOLATION invalid%Sserver%Ssignature\r\n"));
            EXPECT_FALSE(c.client->has_server_key());
        } else {
            EXPECT_EQ(c.above->events.back(), "handshake 2");
            EXPECT_TRUE(c.client->has_server_key());
        }
    }
}

TEST(Connection, FiltersSwitchedOn)
{
    server_key_t server;
    connection_params_t params;
    params.certificates.insert(server.cert);
    // From 3.1: right after SIGNATURE, compression first (inflate, then deflate).
    connection_t c(params);
    c.server("PROTOCOL 3 62 AGENT,COMP");
    uint32_t challenge[8];
    auto words = cmd::handler::base_impl::split_params(runtime::lstr_t(c.sent()[1].substr(12, 71)), false);
    auto it = words.cbegin();
    cmd::handler::base_impl::parse_request_id(it, challenge);
    c.lower->controls.clear();
    c.server("SIGNATURE" + server.signature(challenge));
    ASSERT_EQ(c.lower->controls.size(), 2u);
    EXPECT_EQ(c.lower->controls[0].rfind("add_incoming ", 0), 0u);
    EXPECT_EQ(c.lower->controls[1].rfind("add_outcoming ", 0), 0u);

    // Below 3.1 the session layer starts them: compression, then the GOST pair
    // keyed with the station password.
    params.password = "station password";
    connection_t old(params);
    old.server("PROTOCOL 3 0 AGENT,COMP,CRYPT");
    old.lower->controls.clear();
    old.client->start_filters(1, 2);
    EXPECT_EQ(old.lower->controls.size(), 4u);
    EXPECT_EQ(old.lower->incoming.size(), 2u);
    EXPECT_EQ(old.lower->outgoing.size(), 2u);
}
