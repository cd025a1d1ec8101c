// The session layer over the connection layer and a stand-in transformation
// layer: login, registration of a new station, registration through a group,
// the server's answers, the station's addresses and the passage of
// application commands.
#include "proto/a2s/session_layer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include "test_regex.hpp"

#include "fake_transformation.hpp"
#include "log_capture.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/cmd/builder.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/process/process.hpp"
#include "runtime/system/sysinfo.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/unicode/charset.hpp"
#include "server_key.hpp"

using namespace network::proto;
using a2s::connection_errors;
using a2s::connection_event;
using a2s::session_layer;
using machine = a2s::session_machine_t;

namespace {

std::string pquoted(const std::string& text)
{
    if (text.empty())
        return "%Z";
    std::string out;
    runtime::quote(text.data(), text.size(), out);
    return out;
}

// Records what the session layer tells the agent's client.
struct above_t : session_layer::events_t {
    std::vector<std::string> events;
    void on_disconnected(const std::string& r) override { events.push_back("disconnected " + r); }
    void on_violation(const char* r) override { events.push_back(std::string("violation ") + r); }
    void on_connected(connection_errors code, const char* text) override
    {
        events.push_back("connected " + std::to_string(static_cast<int>(code)) + " " + text);
    }
    void on_connection_event(connection_event e) override { events.push_back("event " + std::to_string(static_cast<int>(e))); }
    void on_session_text(const char* t) override { events.push_back(std::string("session text ") + t); }
    void on_credentials(const char* id, const char* pw) override
    {
        events.push_back(std::string("credentials ") + id + " " + pw);
    }
    void on_identification_reply(const std::string& t) override { events.push_back("reply " + t); }
    size_t count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
};

// The dispatch of the agent's client: the commands that pass up.
struct receiver_t : text_proto_cmd_parser_events_t {
    std::vector<std::string> commands;
    bool wants_body_descriptor(const std::string& name) override
    {
        commands.push_back("name " + name);
        return false;
    }
    void on_command(uint32_t, std::optional<uint32_t>, const runtime::lstr_t& p) override
    {
        commands.push_back("header " + p.to_string());
    }
    void on_command_complete(uint32_t, std::optional<uint32_t>, const runtime::lstr_t& p, std::vector<char>&) override
    {
        commands.push_back("done " + p.to_string());
    }
    void on_body_progress(uint32_t, uint32_t) override {}
};

server_key_t& server_key()
{
    static server_key_t key;
    return key;
}

// One connection attempt of a session layer; `server` plays the server.
struct session_t {
    std::shared_ptr<fake_transformation_t> lower = std::make_shared<fake_transformation_t>();
    std::shared_ptr<above_t> above = std::make_shared<above_t>();
    std::shared_ptr<receiver_t> receiver = std::make_shared<receiver_t>();
    std::shared_ptr<session_layer> layer = session_layer::create(lower);
    uint32_t in_seq = 0;

    explicit session_t(connection_params_t params = {}, bool connect = true)
    {
        params.certificates.insert(server_key().cert);
        if (params.machine_name.empty())
            params.machine_name = "box one";
        layer->subscribe(above);
        layer->set_receiver(receiver);
        layer->connect("tcp/127.0.0.1:2193", params);
        lower->io.poll();
        lower->io.restart();
        if (connect)
            lower->connected();
    }
    void server(const std::string& line, const std::string& body = "", bool bodied = false)
    {
        std::string bytes = std::to_string(in_seq++) + " " + line + "\r\n";
        if (bodied) {
            const size_t blank = bytes.find(' ', bytes.find(' ') + 1);
            bytes.insert(blank, " T" + std::to_string(body.size()));
            bytes += body + "\r\n";
        }
        lower->receive(bytes);
        lower->io.poll();
        lower->io.restart();
    }
    // PROTOCOL "<major> <minor> <capabilities>", then a valid SIGNATURE.
    void handshake(const std::string& protocol)
    {
        server("PROTOCOL " + protocol);
        server(server_key().signature_line(sent()));
    }
    // The sent commands without sequence numbers.
    std::vector<std::string> sent() const
    {
        std::vector<std::string> out;
        for (const auto& s : lower->sent)
            out.push_back(s.bytes.substr(s.bytes.find(' ') + 1));
        return out;
    }
    std::string last() const { return sent().empty() ? "" : sent().back(); }
    bool sent_line(const std::string& line) const
    {
        const auto all = sent();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool sent_match(const std::string& pattern) const
    {
        const std::regex re(pattern);
        for (const auto& line : sent())
            if (std::regex_search(line, re))
                return true;
        return false;
    }
    bool has_control(const std::string& c) const
    {
        return std::find(lower->controls.begin(), lower->controls.end(), c) != lower->controls.end();
    }
    // The body of the last command sent (after its header line).
    std::string last_body() const
    {
        const std::string bytes = lower->sent.back().bytes;
        const size_t end = bytes.find("\r\n");
        return bytes.substr(end + 2, bytes.size() - end - 4);
    }
    connection_errors code() const { return layer->machine().status_code(); }
    std::string text() const { return layer->machine().status_text(); }
};

connection_params_t with_login()
{
    connection_params_t p;
    p.login = "station-7";
    p.password = "station pw";
    p.extra = "more";
    p.mesh_mode = 1;
    return p;
}

std::string openssl_hmac_md5(const std::string& key, const std::string& data)
{
    const std::string command = "printf '%s' '" + data + "' | openssl dgst -md5 -hmac '" + key + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (pipe)
        ::pclose(pipe);
    const size_t at = out.rfind("= ");
    return at == std::string::npos ? out : out.substr(at + 2, 32);
}

std::string system_id() { return std::to_string(static_cast<int32_t>(runtime::sysinfo::ids().os)); }

// The password as a server seals it for the key block the station sent.
std::string sealed(const std::string& key_block, const std::string& mac_key, bool with_mac, const std::string& password)
{
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (with_mac)
        mac = std::make_shared<runtime::hmac_md5_t>(mac_key.data(), mac_key.size());
    runtime::security::exchange::server end(server_key().key, runtime::lstr_t(key_block), mac);
    return end.encrypt(runtime::lstr_t(password));
}

}  // namespace

TEST(Session, LoginToReadyAndApplicationCommands)
{
    session_t s(with_login());
    EXPECT_EQ(s.above->events, (std::vector<std::string>{"event 0"}));
    EXPECT_EQ(s.code(), connection_errors::not_connected);
    s.handshake("3 62 AGENT");
    EXPECT_EQ(s.last(), "START\r\n");
    EXPECT_EQ(s.layer->send(cmd::make_command("SCAN", {})), 0u);
    EXPECT_EQ(s.last(), "START\r\n") << "nothing sent before the session is ready";

    s.server("CHALLENGE 1f2e3d4c");
    const std::string answer = openssl_hmac_md5("station pw", "1f2e3d4c");
    ASSERT_EQ(answer.size(), 32u);
    EXPECT_EQ(s.last(), "LOGIN " + system_id() + " station-7 " + answer + " box%Sone %Z %Z more " +
                            pquoted("tcp://10.1.2.3:40000") + " " +
                            std::to_string(static_cast<int32_t>(runtime::sysinfo::ids().os_extra)) + " 1\r\n");
    EXPECT_FALSE(s.layer->is_ready());

    s.server("AUTHORIZE OK 0 0");
    EXPECT_TRUE(s.layer->is_ready());
    EXPECT_EQ(s.last().rfind("NETADDRESS", 0), 0u) << s.last();
    EXPECT_EQ(s.above->count("connected 0 connected successfully"), 1u);
    EXPECT_EQ(s.above->count("event 2"), 1u);
    EXPECT_EQ(s.above->count("reply OK 0 0"), 1u);
    EXPECT_TRUE(s.has_control("idle_timeout " + std::to_string(120 * runtime::time::ticks_per_second)));

    EXPECT_NE(s.layer->send(cmd::make_command("SCAN", {{"x", true}})), 0u);
    EXPECT_EQ(s.last(), "SCAN x\r\n");
    s.server("SCAN now");
    EXPECT_EQ(s.receiver->commands,
              (std::vector<std::string>{"name SCAN", "header now", "done now"}));

    // A ready session that loses its connection reports on_disconnected.
    s.lower->disconnected("gone");
    EXPECT_EQ(s.above->events.back(), "disconnected gone");
    EXPECT_EQ(s.above->count("connected 0 connected successfully"), 1u);
}

TEST(Session, LoginParametersFollowTheVersion)
{
    struct row_t {
        const char* server;
        const char* tail;  // after "LOGIN <system id> station-7 <answer>"
    };
    const std::string address = pquoted("tcp://10.1.2.3:40000");
    const std::string extra_id = std::to_string(static_cast<int32_t>(runtime::sysinfo::ids().os_extra));
    const row_t rows[] = {
        {"2 18 AGENT", " box%Sone %Z %Z"},
        {"2 33 AGENT", " box%Sone %Z %Z more ADDR"},
        {"3 59 AGENT", " box%Sone %Z %Z more ADDR"},
        {"3 60 AGENT", " box%Sone %Z %Z more ADDR EXTRA"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        session_t s(with_login());
        s.handshake(row.server);
        ASSERT_EQ(s.last(), "START\r\n");
        s.server("CHALLENGE c");
        std::string tail = row.tail;
        tail = std::regex_replace(tail, std::regex("ADDR"), address);
        tail = std::regex_replace(tail, std::regex("EXTRA"), extra_id);
        EXPECT_EQ(s.last(), "LOGIN " + system_id() + " station-7 " + openssl_hmac_md5("station pw", "c") + tail + "\r\n");
    }

    // Without a configured name and without CNAME capabilities: the node name in UTF-8.
    connection_params_t p = with_login();
    session_t s(p);
    s.layer->connect("tcp/127.0.0.1:2193", [] {
        auto q = with_login();
        q.certificates.insert(server_key().cert);
        return q;
    }());
    s.lower->io.poll();
    s.lower->io.restart();
    s.lower->connected();
    s.handshake("3 0 AGENT");
    s.server("CHALLENGE c");
    const std::string node = unicode::local::native_to_utf8(runtime::sysinfo::host_name());
    EXPECT_NE(s.last().find(" " + pquoted(node) + " "), std::string::npos) << s.last();
}

TEST(Session, CommandsOutOfTurn)
{
    struct row_t {
        const char* line;
        const char* refusal;  // event and states named in the VIOLATION
    };
    // After START, waiting for CHALLENGE (sub-state 4).
    const row_t rows[] = {
        {"SCAN now", "ev_unknown_cmd.*State:%S1.%SSubstate:%S4"},
        {"GOTIT wait", "ev_gotit_arrived.*State:%S1.%SSubstate:%S4"},
        {"AUTHORIZE OK 0 0", "ev_authorize_arrived.*State:%S1.%SSubstate:%S4"},
        {"EMPLACED OK id pw extra", "ev_emplaced.*State:%S1.%SSubstate:%S4"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        session_t s(with_login());
        s.handshake("3 0 AGENT");
        s.server(row.line);
        EXPECT_TRUE(s.sent_match(std::string("^VIOLATION Unexpected%Stransition.*") + row.refusal));
        EXPECT_FALSE(s.layer->is_ready());
        EXPECT_LE(s.receiver->commands.size(), 1u) << "only the descriptor question passes";
    }
}

TEST(Session, NewbieByVersion)
{
    // 3.0: no body, the parameters stop after the station id.
    connection_params_t p;
    p.newbie_id = "nb-1";
    session_t old(p);
    old.handshake("3 0 AGENT");
    EXPECT_EQ(old.last(), "NEWBIE box%Sone " + system_id() + " nb-1\r\n");
    EXPECT_EQ(old.above->count("event 1"), 1u);
    EXPECT_EQ(old.above->count("session text nb-1"), 0u);

    // 3.1: a body (the key block) and four more parameters.
    p.extra = "more";
    session_t now(p);
    now.handshake("3 1 AGENT");
    const std::string line = now.lower->sent.back().bytes;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^\\d+ NEWBIE T(\\d+) (.*)\r\n")));
    EXPECT_EQ(m[2].str(), "box%Sone " + system_id() + " nb-1 %Z %Z more " + pquoted("tcp://10.1.2.3:40000"));
    EXPECT_EQ(std::stoul(m[1].str()), now.last_body().size());
    EXPECT_EQ(now.last_body().rfind("gr4\x10", 0), 0u);

    // An empty newbie id: a new one is chosen and reported.
    session_t fresh{connection_params_t{}};
    fresh.handshake("2 15 AGENT");
    ASSERT_EQ(fresh.above->events.size(), 3u);
    const std::string& chosen = fresh.above->events[1];
    EXPECT_TRUE(std::regex_match(chosen, std::regex("session text \\{[0-9a-f-]{36}\\}"))) << chosen;
    EXPECT_EQ(fresh.last(), "NEWBIE box%Sone " + system_id() + " " + chosen.substr(13) + "\r\n");
    EXPECT_EQ(fresh.layer->server_info().newbie_id, chosen.substr(13));
    EXPECT_EQ(fresh.above->events[2], "event 1");

    // A group id leads to START from 2.20 on; at 2.19 the station registers.
    connection_params_t g;
    g.group_id = "grp";
    session_t with_group(g);
    with_group.handshake("2 20 AGENT");
    EXPECT_EQ(with_group.last(), "START\r\n");
    session_t older(g);
    older.handshake("2 19 AGENT");
    EXPECT_EQ(older.last().rfind("NEWBIE ", 0), 0u) << older.last();
}

TEST(Session, GotitAnswers)
{
    network::timers::manual_time time;
    connection_params_t p;
    p.newbie_id = "nb-1";
    struct row_t {
        std::vector<std::string> lines;
        const char* status;
        connection_errors code;
        const char* log;  // expected log text, or ""
        bool stop;
    };
    const row_t rows[] = {
        {{"GOTIT wait"}, "waiting for approval", connection_errors::none, "Waiting for approval", false},
        {{"GOTIT WAIT"}, "waiting for approval", connection_errors::none, "Waiting for approval", false},
        {{"GOTIT goaway"}, "newbie request has been rejected", connection_errors::newbie_rejected,
         "Server do not accept unknown agents", true},
        {{"GOTIT wait", "GOTIT GoAway"}, "newbie request has been rejected", connection_errors::newbie_rejected,
         "Administrator rejected us", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lines.back());
        log_capture capture("TextProto/Client/A2S/Session:INFO");
        session_t s(p);
        s.handshake("3 1 AGENT");
        for (const auto& l : row.lines)
            s.server(l);
        EXPECT_EQ(s.text(), row.status);
        EXPECT_EQ(s.code(), row.code);
        const auto texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), row.log), texts.end());
        EXPECT_EQ(s.last() == "STOP\r\n", row.stop) << s.last();
        EXPECT_EQ(s.above->count("reply " + row.lines.back().substr(6)), 1u);
        if (!row.stop) {
            EXPECT_TRUE(s.has_control("idle_timeout " + std::to_string(120 * runtime::time::ticks_per_second)));
        }
    }

    struct bad_t {
        const char* server;
        const char* line;
        const char* error;
    };
    const bad_t bad[] = {
        {"3 1 AGENT", "GOTIT wait more", "unknown parameters in GOTIT command"},
        {"3 1 AGENT", "GOTIT OK", "unknown parameters in GOTIT command"},
        {"3 1 AGENT", "GOTIT NO id", "unknown parameters in GOTIT command"},
        {"3 0 AGENT", "GOTIT OK id", "unknown parameters in GOTIT command"},
        {"3 1 AGENT", "GOTIT OK id", "missed datastream with encrypted password"},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.line);
        session_t s(p);
        s.handshake(row.server);
        s.server(row.line, "", std::string(row.server) == "3 1 AGENT" );
        EXPECT_TRUE(s.sent_line("VIOLATION " + pquoted(row.error) + "\r\n")) << s.last();
    }
}

TEST(Session, GotitCredentialsNeverLogged)
{
    log_capture capture("ALL:DEBUG3");
    const std::string password = "Pa55-w0rd-x";

    // 3.62: the password comes sealed in the body, for the key block of NEWBIE
    // (its MAC keyed with the station id).
    connection_params_t p;
    p.newbie_id = "nb-1";
    session_t now(p);
    now.handshake("3 62 AGENT");
    const std::string block = now.last_body();
    now.server("GOTIT OK station-9", sealed(block, "nb-1", true, password), true);
    EXPECT_EQ(now.above->count("credentials station-9 " + password), 1u);
    EXPECT_EQ(now.layer->server_info().login, "station-9");
    EXPECT_EQ(now.layer->server_info().password, password);
    EXPECT_EQ(now.text(), "we have been approved");
    EXPECT_EQ(now.last(), "START\r\n");
    EXPECT_TRUE(now.has_control("idle_timeout " + std::to_string(60 * runtime::time::ticks_per_second)));
    now.server("CHALLENGE abc");
    EXPECT_NE(now.last().find(" station-9 " + openssl_hmac_md5(password, "abc") + " "), std::string::npos);

    // A tampered body fails the exchange's check.
    session_t tampered(p);
    tampered.handshake("3 62 AGENT");
    std::string body = sealed(tampered.last_body(), "nb-1", true, password);
    body[body.size() / 2] ^= 1;
    tampered.server("GOTIT OK station-9", body, true);
    EXPECT_TRUE(tampered.sent_match("^VIOLATION "));
    EXPECT_EQ(tampered.above->count("credentials station-9 " + password), 0u);

    // Below 3.1: the parameter form, lower-case "ok" accepted, warned once.
    std::string enciphered = password;
    runtime::gost::cipher_t cipher;
    cipher.init("station-9", 9, 0, 0);
    cipher.encrypt(enciphered.data(), enciphered.data(), enciphered.size());
    session_t old(p);
    old.handshake("3 0 AGENT");
    old.server("GOTIT ok station-9 " + pquoted(enciphered));
    EXPECT_EQ(old.above->count("credentials station-9 " + password), 1u);
    EXPECT_EQ(old.layer->server_info().password, password);

    size_t warnings = 0;
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.text.find(password), std::string::npos) << r.text;
        if (r.text.find("sends the station credentials in GOTIT parameters") != std::string::npos)
            ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST(Session, AuthorizeAnswers)
{
    network::timers::manual_time time;
    struct row_t {
        const char* line;
        connection_errors code;
        const char* text;
    };
    const row_t rows[] = {
        {"AUTHORIZE goaway Blocked from   10:00 to 12:00", connection_errors::account_blocked, "Blocked from 10:00 to 12:00"},
        {"AUTHORIZE goaway Blocked%Sfrom%Snow", connection_errors::account_blocked, "Blocked from now"},
        {"AUTHORIZE goaway Expired", connection_errors::account_expired, "Expired"},
        {"AUTHORIZE goaway Expired now", connection_errors::negotiation_error, "Expired now"},
        {"AUTHORIZE goaway Already logged in", connection_errors::already_logged_in, "Already logged in"},
        {"AUTHORIZE goaway Authorization failed", connection_errors::authorization_failed, "Authorization failed"},
        {"AUTHORIZE goaway server overloaded, sorry", connection_errors::try_later, "server overloaded, sorry"},
        {"AUTHORIZE goaway Something else", connection_errors::negotiation_error, "Something else"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        session_t s(with_login());
        s.handshake("3 62 AGENT");
        s.server("CHALLENGE c");
        s.server(row.line);
        EXPECT_EQ(s.code(), row.code);
        EXPECT_EQ(s.text(), row.text);
        EXPECT_EQ(s.above->count("reply " + std::string(row.line).substr(10)), 1u);
        EXPECT_EQ(s.last().rfind("LOGIN ", 0), 0u) << "the server closes, the layer waits";
        // The server closes: the subscribers hear the stored outcome.
        s.lower->disconnected("closed");
        EXPECT_EQ(s.above->events.back(), "connected " + std::to_string(static_cast<int>(row.code)) + " " + row.text);
    }

    struct bad_t {
        const char* line;
        const char* error;
        bool ready_after;
    };
    const bad_t bad[] = {
        {"AUTHORIZE goaway", "not enough params for AUTHORIZE goaway", false},
        {"AUTHORIZE ok 0 0", "invalid server response, expected OK, newbie or goaway", false},
        {"AUTHORIZE Goaway x", "invalid server response, expected OK, newbie or goaway", false},
        {"AUTHORIZE OK 0", "AUTHORIZE: OK requires 2 parameters", true},
        {"AUTHORIZE", "command AUTHORIZE wants 1 parameter at least instead of 0 received", false},
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row.line);
        session_t s(with_login());
        s.handshake("3 62 AGENT");
        s.server("CHALLENGE c");
        s.server(row.line);
        EXPECT_TRUE(s.sent_line("VIOLATION " + pquoted(row.error) + "\r\n")) << s.last();
        EXPECT_EQ(s.layer->machine().sub_state() == machine::ready, row.ready_after);
        EXPECT_EQ(s.above->count("connected 0 connected successfully"), 0u);
    }

    // "newbie": the station registers with its login as station id.
    session_t newbie(with_login());
    newbie.handshake("3 0 AGENT");
    newbie.server("CHALLENGE c");
    newbie.server("AUTHORIZE newbie");
    EXPECT_EQ(newbie.text(), "became to a newbie");
    EXPECT_EQ(newbie.last(), "NEWBIE box%Sone " + system_id() + " station-7\r\n");
    EXPECT_EQ(newbie.above->count("event 1"), 1u);

    // CHALLENGE with two parameters.
    session_t two(with_login());
    two.handshake("3 62 AGENT");
    two.server("CHALLENGE a b");
    EXPECT_TRUE(two.sent_line("VIOLATION " + pquoted("command CHALLENGE wants 1 parameter instead of 2 received") + "\r\n"))
        << two.last();
}

// Pass-through filters that note how they were made.
struct pass_in_t : network::incoming_filter {
    network::request_queue transform(network::request_queue& in) override { return std::move(in); }
    const char* name() const override { return "pass"; }
};
struct pass_out_t : network::outcoming_filter {
    network::request_queue transform(network::request_queue& in) override { return std::move(in); }
    network::request_queue flush() override { return {}; }
    const char* name() const override { return "pass"; }
};

TEST(Session, OldServerStartsTheFiltersAtAuthorize)
{
    const c2s::channel_factories_t saved = c2s::channel_factories();
    struct restore_t {
        c2s::channel_factories_t saved;
        ~restore_t() { c2s::channel_factories() = saved; }
    } restore{saved};
    std::vector<std::string> made;
    c2s::channel_factories().gost_decrypt = [&](const std::string& key, uint32_t a, uint32_t b) {
        made.push_back("decrypt " + key + " " + std::to_string(a) + " " + std::to_string(b));
        return std::make_shared<pass_in_t>();
    };
    c2s::channel_factories().gost_encrypt = [&](const std::string& key, uint32_t a, uint32_t b) {
        made.push_back("encrypt " + key + " " + std::to_string(a) + " " + std::to_string(b));
        return std::make_shared<pass_out_t>();
    };
    session_t s(with_login());
    s.handshake("3 0 AGENT,CRYPT");
    s.server("CHALLENGE c");
    EXPECT_TRUE(made.empty());
    s.server("AUTHORIZE OK 1f 2a");
    EXPECT_EQ(made, (std::vector<std::string>{"decrypt station pw 31 42", "encrypt station pw 31 42"}));
    EXPECT_TRUE(s.layer->is_ready());

    // Hexadecimal digits only, with the hex reader's own texts.
    struct row_t {
        const char* numbers;
        const char* error;
    };
    for (const row_t& row : {row_t{"xz 2a", "illegal char 0x78 in string \"xz\" at position 1"},
                             row_t{"0x1f 2a", "illegal char 0x78 in string \"0x1f\" at position 2"},
                             row_t{"1f +2", "illegal char 0x2b in string \"+2\" at position 1"},
                             row_t{"1f %Z", "empty string"}}) {
        SCOPED_TRACE(row.numbers);
        log_capture errors("TextProto/Client/C2S:ERROR");
        session_t bad(with_login());
        bad.handshake("3 0 AGENT");
        bad.server("CHALLENGE c");
        bad.server(std::string("AUTHORIZE OK ") + row.numbers);
        EXPECT_TRUE(bad.sent_match("^VIOLATION "));
        EXPECT_FALSE(errors.containing(std::string("due to violation ") + row.error).empty());
    }

    // From 3.1 on the two numbers are not read.
    session_t now(with_login());
    now.handshake("3 1 AGENT");
    now.server("CHALLENGE c");
    now.server("AUTHORIZE OK xz 2a");
    EXPECT_TRUE(now.layer->is_ready());
}

TEST(Session, Emplace)
{
    network::timers::manual_time time;
    connection_params_t p;
    p.group_id = "grp";
    p.rate_id = "rate";
    p.password = "group pw";
    session_t s(p);
    s.handshake("3 62 AGENT");
    EXPECT_EQ(s.last(), "START\r\n");
    s.server("CHALLENGE ch1");
    const std::string line = s.lower->sent.back().bytes;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("^\\d+ EMPLACE T\\d+ (.*)\r\n"))) << line;
    EXPECT_EQ(m[1].str(), "grp rate " + openssl_hmac_md5("group pw", "ch1") + " box%Sone");
    EXPECT_EQ(s.layer->machine().sub_state(), machine::emplacing);

    const std::string password = "issued-pw";
    s.server("EMPLACED OK station-3 ch2", sealed(s.last_body(), "group pw", true, password), true);
    EXPECT_EQ(s.above->count("credentials station-3 " + password), 1u);
    EXPECT_EQ(s.text(), "we have been emplaced");
    EXPECT_EQ(s.last().rfind("LOGIN " + system_id() + " station-3 " + openssl_hmac_md5(password, "ch2") + " ", 0), 0u)
        << s.last();
    s.server("AUTHORIZE OK 0 0");
    EXPECT_TRUE(s.layer->is_ready());
    EXPECT_EQ(s.above->count("connected 0 connected successfully"), 1u);

    // Before 3.50 no machine name, before 3.1 no body.
    session_t old(p);
    old.handshake("3 0 AGENT");
    old.server("CHALLENGE ch1");
    EXPECT_EQ(old.last(), "EMPLACE grp rate " + openssl_hmac_md5("group pw", "ch1") + "\r\n");
    // Below 3.1 the password comes as a parameter: accepted, warned about, never logged.
    {
        log_capture capture("ALL:DEBUG3");
        std::string enciphered = password;
        runtime::gost::cipher_t cipher;
        cipher.init("station-3", 9, 0, 0);
        cipher.encrypt(enciphered.data(), enciphered.data(), enciphered.size());
        old.server("EMPLACED OK station-3 " + pquoted(enciphered) + " ch2");
        EXPECT_EQ(old.above->count("credentials station-3 " + password), 1u);
        EXPECT_EQ(old.last().rfind("LOGIN " + system_id() + " station-3 " + openssl_hmac_md5(password, "ch2") + " ", 0),
                  0u)
            << old.last();
        size_t warnings = 0;
        for (const auto& r : capture.records()) {
            EXPECT_EQ(r.text.find(password), std::string::npos) << r.text;
            warnings += r.text.find("sends the station credentials in EMPLACED parameters") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u);
    }

    // "nowhere": the group was refused; the close reports it.
    session_t nowhere(p);
    nowhere.handshake("3 62 AGENT");
    nowhere.server("CHALLENGE ch1");
    nowhere.server("EMPLACED nowhere Group%Sauthorization%Sfailed");
    EXPECT_EQ(nowhere.code(), connection_errors::authorization_failed);
    EXPECT_FALSE(nowhere.layer->server_info().try_next_server);
    nowhere.lower->disconnected("closed");
    EXPECT_EQ(nowhere.above->events.back(), "connected 8 Group authorization failed");
}

TEST(Session, FailuresReachTheSubscribers)
{
    // The transport cannot connect.
    log_capture capture("TextProto/Client/A2S/Session:ERROR");
    session_t refused(with_login(), false);
    refused.lower->connected(false, "connection refused");
    EXPECT_EQ(refused.above->events, (std::vector<std::string>{"connected 1 connection refused"}));
    auto texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Unable to connect to \"tcp/127.0.0.1:2193\" because of connection refused (error: 1)"),
              texts.end());

    // The connection drops while LOGIN is unanswered.
    session_t dropped(with_login());
    dropped.handshake("3 62 AGENT");
    dropped.server("CHALLENGE c");
    dropped.lower->disconnected("reset");
    EXPECT_EQ(dropped.above->events.back(), "connected 2 not connected");
    texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "\"tcp://127.0.0.1:2193\" disconnected because of not connected (error: 10)"),
              texts.end());
    // The lower layers then report the end of the attempt with no text of
    // their own (no endpoint left): the line names the drop as its cause.
    dropped.lower->connected(false, "");
    texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "Unable to connect to \"tcp/127.0.0.1:2193\" because of reset (error: 1)"),
              texts.end());
    // Nothing failed on the way (the searches found no server).
    session_t unfound(with_login(), false);
    unfound.lower->connected(false, "");
    EXPECT_EQ(unfound.above->events, (std::vector<std::string>{"connected 1 no server found"}));

    // A violation without a reason.
    session_t silent(with_login());
    silent.layer->on_violation("");
    silent.lower->disconnected("closed");
    EXPECT_EQ(silent.above->events.back(), "connected 2 unexpected disconnect");

    // A rejected signature.
    session_t unsigned_server(with_login());
    unsigned_server.server("PROTOCOL 3 62 AGENT");
    std::string zeros;
    for (int i = 0; i < 16; ++i)
        zeros += " 00000001";
    unsigned_server.server("SIGNATURE" + zeros);
    EXPECT_EQ(unsigned_server.code(), connection_errors::invalid_signature);
    unsigned_server.lower->disconnected("closed");
    EXPECT_EQ(unsigned_server.above->events.back(), "connected 3 invalid server signature");

    // The server asks to come back later.
    session_t busy(with_login());
    busy.server("VIOLATION Please try later");
    EXPECT_EQ(busy.code(), connection_errors::try_later);
    EXPECT_EQ(busy.text(), "Please try later");

    // A server's reason cannot write lines of its own.
    session_t forger(with_login());
    forger.server(std::string("VIOLATION x\n20261227 ERR fake\xff"));
    forger.lower->disconnected("closed");
    EXPECT_EQ(forger.above->events.back(), "connected 2 x\\x0A20261227 ERR fake\\xFF");
    EXPECT_FALSE(capture.containing("disconnected because of x\\x0A20261227 ERR fake\\xFF").empty());

    // A subscriber that throws from on_connection_event does not stop the others.
    struct thrower_t : session_layer::events_t {
        void on_connection_event(connection_event) override { throw std::runtime_error("boom"); }
    };
    auto thrower = std::make_shared<thrower_t>();
    log_capture errors("TextProto/Client/A2S/Session:ERROR");
    session_t first(with_login(), false);
    first.layer->unsubscribe_all();
    first.layer->subscribe(thrower);
    first.layer->subscribe(first.above);
    first.lower->connected();
    EXPECT_EQ(first.above->events, (std::vector<std::string>{"event 0"}));
    texts = errors.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "on_connection_state_changed raised exception boom"), texts.end());

    // retry: after a failure the next server, after success the same one.
    busy.layer->retry();
    EXPECT_TRUE(busy.has_control("reconnect_next 1"));
    EXPECT_EQ(busy.code(), connection_errors::negotiation_error);
    busy.layer->machine().set_status_code(connection_errors::none);
    busy.layer->retry();
    EXPECT_TRUE(busy.has_control("reconnect 1"));
}

TEST(Session, StationAddresses)
{
    auto make = [](const char* name, const char* address, const char* mask, bool up, bool loopback, const char* mac) {
        network::utils::interface_t i;
        i.name = name;
        i.up = up;
        i.loopback = loopback;
        i.mac = mac;
        uint8_t bytes[16];
        if (inet_pton(AF_INET, address, bytes) == 1) {
            in_addr a{}, m{};
            inet_pton(AF_INET, address, &a);
            inet_pton(AF_INET, mask, &m);
            i.address.from_ipv4(a);
            i.netmask.from_ipv4(m);
        } else {
            inet_pton(AF_INET6, address, bytes);
            i.address.from_ipv6(bytes, 3);
            inet_pton(AF_INET6, mask, bytes);
            i.netmask.from_ipv6(bytes, 0);
        }
        return i;
    };
    const session_layer::interfaces_t list = {
        make("lo", "127.0.0.1", "255.0.0.0", true, true, ""),
        make("eth 0", "10.1.2.3", "255.255.255.0", true, false, "00:1b:21:0a:bc:de"),
        make("eth1", "10.9.9.9", "255.0.0.0", false, false, "00:1b:21:0a:bc:df"),
        make("eth0", "fe80::1", "ffff:ffff:ffff:ffff::", true, false, "00:1b:21:0a:bc:de"),
    };
    struct row_t {
        const char* server;
        std::string expected;
    };
    const row_t rows[] = {
        {"3 62 AGENT",
         "NETADDRESS eth%S0 10.1.2.3 255.255.255.0 00:1b:21:0a:bc:de %Z %Z eth0 FE80 MASK 00:1b:21:0a:bc:de %Z %Z\r\n"},
        {"3 0 AGENT", "NETADDRESS eth%S0 10.1.2.3 255.255.255.0 00:1b:21:0a:bc:de eth0 FE80 MASK 00:1b:21:0a:bc:de\r\n"},
    };
    network::utils::socket_address_t unscoped;
    {
        uint8_t bytes[16];
        inet_pton(AF_INET6, "fe80::1", bytes);
        unscoped.from_ipv6(bytes, 0);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.server);
        session_t s(with_login());
        int listed = 0;
        s.layer->set_interface_source([&] {
            ++listed;
            return list;
        });
        s.handshake(row.server);
        s.server("CHALLENGE c");
        s.server("AUTHORIZE OK 0 0");
        std::string expected = std::regex_replace(row.expected, std::regex("FE80"), pquoted(network::utils::to_string(unscoped)));
        expected = std::regex_replace(expected, std::regex("MASK"), pquoted(network::utils::to_string(list.back().netmask)));
        EXPECT_EQ(s.last(), expected);
        EXPECT_EQ(listed, 1) << "one listing serves LOGIN and NETADDRESS";
    }

    // Below 2.19 nothing is sent.
    session_t old(with_login());
    old.layer->set_interface_source([&] { return list; });
    old.handshake("2 18 AGENT");
    old.server("CHALLENGE c");
    old.server("AUTHORIZE OK 0 0");
    EXPECT_TRUE(old.layer->is_ready());
    EXPECT_EQ(old.last().rfind("LOGIN ", 0), 0u) << old.last();
}
