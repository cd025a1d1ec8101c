// A scripted run of server commands against the agent's client over real
// loopback TCP: the management-server test peer sends configuration, scan,
// message, offline, update and time commands, answers the agent's requests
// (the update download in acknowledged pieces) and checks every line the
// agent sends; the agent raises its signals.
#include <gtest/gtest.h>

#include <chrono>

#include "peer_stack.hpp"
#include "proto/a2s/periodic.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/status_commands.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

using namespace peer_test;
namespace a2s = network::proto::a2s;

namespace {
// The real clock in runtime ticks, whatever clock the runtime reads.
int64_t real_ticks()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 10 +
           runtime::time::unix_epoch_ticks;
}

// Keeps what it is given.
struct string_writer_t : network::proto::body_writer_iface {
    void write(const char* data, size_t length) override { text.append(data, length); }
    std::string text;
};
}  // namespace

TEST(PeerCommands, ScriptedServerCommandsRaiseSignalsAndGetTheirAnswers)
{
    const char* tree = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":["a","b"]}}}})";
    server_peer_t peer({
        "session",
        "expect OFFLINEDONE %Z",
        "expect SFTPVFSLIST APPCTLDB REAL SYSINFO",
        // The agent's requests, queued once it is connected.
        "expect GETCONFIG 52",
        std::string("body ") + tree,
        "send CONFIG 0x10 52",
        "expect ~GETTIME [0-9]{19}",
        "send TIME {echo} {now+30}",
        "expect ~GETTIME [0-9]{19}",
        "send TIME {echo} {now+30}",
        "expect ~GETTIME [0-9]{19}",
        "send TIME {echo} {now+30}",
        // Orders of the server.
        "send SCAN a%Sb%S c",
        "body a=1\\r\\na=2\\nb\\r\\n\\r\\nc=x=y",
        "send MESSAGE from title%Sx m 0x2 -5",
        "send OFFLINE d1 SCAN%Sq",
        "expect OFFLINEDONE d1",
        "body 7 1 3 s f:products-xml:<p/>:products-xml:x",
        "send SNF_UPDATE base",
        // The download the agent asks for on the offer, in two acknowledged pieces.
        "expect ~ARQ_UPDATE base",
        "download 10000 7168 1",
        "send FORCEUPDATE F",
        "send PING end",
        "expect ~PONG end [0-9]{19}",
        "send STOP",
        "expect-close 15",
    });
    ASSERT_TRUE(peer.started()) << peer.trace();
    peer_stack_t s;
    std::vector<std::string> events;
    s.client->on_config.connect([&](unsigned seq, unsigned component, const network::proto::cfg::config_t& config) {
        std::string text;
        config.write(text, 0);
        events.push_back("config " + std::to_string(seq) + " " + std::to_string(component) + " " + text);
    });
    // The peer stamps its TIME with the real clock, the agent reads the test
    // clock: the offset lies between the two clocks' difference at the
    // decision and that difference taken against the real time at the start.
    const int64_t real_start = real_ticks();
    long long offset = 0;
    int64_t agent_at_decision = 0, real_at_decision = 0;
    s.client->on_time_sync.connect([&](long long o, bool apply) {
        offset = o;
        agent_at_decision = runtime::timestamp_t::now().value;
        real_at_decision = real_ticks();
        events.push_back(apply ? "time apply" : "time keep");
    });
    s.client->on_time_offset.connect([&](long long) { events.push_back("time offset"); });
    s.client->on_scan.connect([&](const std::string& text) { events.push_back("scan <" + text + ">"); });
    s.client->message_handler = [&](const std::string& from, const std::string& title, const std::string& m,
                                    a2s::alert_type_t alert, long long expires,
                                    const std::map<std::string, std::string>& fields) {
        std::string text = "message " + from + " " + title + " " + m + " " +
                           std::to_string(static_cast<int>(alert)) + " " + std::to_string(expires);
        for (const auto& [k, v] : fields)
            text += " " + k + "=" + v;
        events.push_back(text);
    };
    const auto file = std::make_shared<string_writer_t>();
    s.client->on_snf_update.connect([&](const std::string& name, unsigned long long n, int v,
                                        std::vector<a2s::file_state_t>& files, const std::string& xml) {
        std::string text = "snf_update " + name + " " + std::to_string(n) + " " + std::to_string(v);
        for (const auto& f : files)
            text += " [" + f.first + " " + std::to_string(f.number) + " " + f.second + "]";
        events.push_back(text + " <" + xml + ">");
        s.client->send(a2s::commands::update_download(
            name, 10000, 1, {}, nullptr, [&](bool ok) { events.push_back(ok ? "download ok" : "download failed"); },
            0, 0, file));
    });
    s.client->on_force_update.connect(
        [&](a2s::update_mode_t mode) { events.push_back("force_update " + std::to_string(static_cast<int>(mode))); });

    s.connect(peer);
    ASSERT_TRUE(s.run_until([&] { return !s.connected.empty() || peer.finished(); })) << peer.trace();
    ASSERT_EQ(s.connected, (std::vector<std::string>{"0 connected successfully"})) << peer.trace();
    s.client->send(a2s::commands::get_config(52));
    const auto time_sync = std::make_shared<a2s::commands::time_sync>();
    s.client->send(time_sync);
    s.advance_until([&] { return peer.finished(); }, 250ms, 30s);
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "config 16 52 k a,b ",
                          "time apply",
                          "time offset",
                          "scan <a b  c>",
                          "message from title x m 2 -5 a=1 c=x=y",
                          "scan <q>",
                          "snf_update base 7 1 [f 3 s] <<p/>>",
                          "download ok",
                          "force_update 1",
                      }));
    EXPECT_TRUE(file->text == std::string(7168, '\0') + std::string(10000 - 7168, '\1')) << file->text.size();
    // The peer's clock is 30 s ahead of the real one.
    constexpr int64_t ahead = 30LL * runtime::time::ticks_per_second;
    EXPECT_GE(offset, agent_at_decision - real_at_decision - ahead);
    EXPECT_LE(offset, agent_at_decision - real_start - ahead);
    EXPECT_TRUE(time_sync->succeeded_);
    EXPECT_TRUE(s.violations.empty()) << s.violations.front();
}

// The agent's reports and requests of its own in their wire forms: the peer
// checks the lines and that SIGNCERT's MAC is the one of its body under the
// station password. The file systems follow 3 s after the login, the
// environment's summary at the first tick of its sender.
TEST(PeerCommands, OwnReportsReachThePeerInTheirWireForms)
{
    server_peer_t peer({
        "session",
        "expect OFFLINEDONE %Z",
        "expect SFTPVFSLIST APPCTLDB REAL SYSINFO",
        "expect-mac ~SIGNCERT [0-9a-f]{32}",
        "body ",
        "send SIGNEDCERT 80fec29b41c5156ea40107b2cc0ed5c6",  // the MAC of the empty body under "pw"
        "expect ~FILESYSTEMS( \\S+ /dev/\\S+ [0-9]+ [0-9]+)+",
        "expect FLATENV hw d41d8cd98f00b204e9800998ecf8427e sw d41d8cd98f00b204e9800998ecf8427e "
        "kb d41d8cd98f00b204e9800998ecf8427e",
        "send STOP",
        "expect-close 15",
    });
    ASSERT_TRUE(peer.started()) << peer.trace();
    peer_stack_t s;
    runtime::security::gost_signature_t key;
    key.generate();
    auto request = std::make_shared<runtime::security::gost_cert_req_t>();
    std::string subject = "/CN=station-7";
    request->create(key, subject);
    std::vector<std::string> events;
    s.client->signed_cert_handler = [&](const std::vector<network::proto::sh_certificate_t>& list) {
        events.push_back("signed_cert " + std::to_string(list.size()));
    };
    struct no_hashes_t : a2s::if_env_storage {
        void save(int, const std::string&, const std::string&) override {}
        void load(int, const std::string&, std::string& hash) override { hash.clear(); }
    };
    s.client->set_env_storage(std::make_shared<no_hashes_t>(), 60 * runtime::time::ticks_per_minute);
    s.connect(peer);
    ASSERT_TRUE(s.run_until([&] { return !s.connected.empty() || peer.finished(); })) << peer.trace();
    auto sign = a2s::commands::sign_certificate(request);
    s.client->send(sign);
    s.advance_until([&] { return peer.finished(); }, 500ms, 90s);
    EXPECT_EQ(peer.status(), 0) << peer.trace();
    EXPECT_EQ(events, std::vector<std::string>{"signed_cert 0"});
    EXPECT_TRUE(sign->succeeded_);
    EXPECT_TRUE(s.violations.empty()) << s.violations.front();
}
