// The server's commands to the agent over the whole stack and a stand-in
// transport: each registered name with a valid parameter form reaches its
// signal or callback with decoded arguments, a wrong count ends the
// connection with the count text, an unknown name with "unknown command",
// and an answer finishes only the agent command that waits for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "a2s_stack.hpp"
#include "log_capture.hpp"
#include "shell_output.hpp"
#include "temp_dir.hpp"
#include "network/timers/manual_time.hpp"
#include "proto/cfg/config.hpp"
#include "proto/cfg/config_limits.hpp"
#include "proto/text/wire_text.hpp"
#include "runtime/crypto/base64.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/process/switches.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/a2s/status_commands.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/timestamp.hpp"

using namespace network::proto;

namespace {

std::string join(const std::vector<std::string>& v)
{
    std::string out;
    for (const auto& s : v)
        out += (out.empty() ? "" : "|") + s;
    return out;
}

// Outlives the stack: commands dropped at its teardown still report.
struct recorded_t {
    std::vector<std::string> events;
};

// A request that waits in lane 0 for `reply`, its outcome recorded.
struct waiting_cmd : a2s::simple_async_cmd {
    std::string reply;
    a2s::async_cmd::completion_t done;
    waiting_cmd(std::string word, std::string reply, std::vector<std::string>& out)
        : simple_async_cmd(word, ""), reply(std::move(reply)),
          done(
              *this, [&out, word](bool ok) { out.push_back(word + (ok ? " ok" : " failed")); }, "waiting")
    {
    }
    bool want_reply() const override { return true; }
    std::string reply_name() const override { return reply; }
};

// Records every piece of the update download written into it.
struct piece_writer_t : network::proto::body_writer_iface {
    std::vector<std::string>& out;
    explicit piece_writer_t(std::vector<std::string>& out) : out(out) {}
    void write(const char* data, size_t length) override { out.push_back("piece " + std::string(data, length)); }
};

// A client logged in to a server of protocol `protocol`, every signal and
// callback of the server commands recorded in `events`.
struct client_stack_t : recorded_t, a2s_test::stack_t {
    explicit client_stack_t(const std::string& protocol = "3 62 AGENT", bool restricted = false)
    {
        record();
        log_in(protocol, {}, restricted);
    }
    // Sends the request a case answers: a lane-0 request waiting for the
    // reply word `waiting`, "@time" GETTIME, "@download" the update download
    // in lane 1 ("@nowriter" one with nowhere to put its pieces), "" none.
    // What it sends is not counted as the client's own.
    void prepare(const std::string& waiting)
    {
        if (waiting.empty())
            return;
        if (waiting == "@time")
            client->send(std::make_shared<a2s::commands::time_sync>());
        else if (waiting == "@nowriter")
            client->send(a2s::commands::update_download("bases", 4096, 1, {}, nullptr, {}));
        else if (waiting == "@download")
            client->send(a2s::commands::update_download(
                "bases", 4096, 1, {}, nullptr,
                [this](bool ok) { events.push_back(std::string("ARQ_UPDATE ") + (ok ? "ok" : "failed")); }, 0, 0,
                std::make_shared<piece_writer_t>(events)));
        else
            client->send(std::make_shared<waiting_cmd>("GET", waiting, events));
        run();
        ready_end = lower->sent.size();
    }
    // Lets the shaper's acknowledgements reach the wire.
    void settle()
    {
        for (int i = 0; i < 50; ++i)
            run();
    }
    void record()
    {
        auto& c = *client;
        auto text = [this](const char* name) {
            return [this, name](const std::string& t) { events.push_back(std::string(name) + " <" + t + ">"); };
        };
        c.on_admin_message.connect(text("admin_message"));
        c.on_schedule.connect(text("schedule"));
        c.on_execute_job.connect(text("execute_job"));
        c.on_scan.connect(text("scan"));
        c.on_qeskan.connect(text("qeskan"));
        c.on_unixqeskan.connect(text("unixqeskan"));
        c.on_macqeskan.connect(text("macqeskan"));
        c.on_uninstall.connect(text("uninstall"));
        c.on_break_scan.connect([this](a2s::child_type_t k) { events.push_back("break_scan " + std::to_string(k)); });
        c.on_primary_group_changed.connect([this] { events.push_back("primary_group_changed"); });
        c.on_force_update.connect(
            [this](a2s::update_mode_t m) { events.push_back("force_update " + std::to_string(m)); });
        c.on_reboot_system.connect(
            [this](const std::string& t, int v) { events.push_back("reboot_system " + t + " " + std::to_string(v)); });
        c.on_snf_update_list.connect(
            [this](const std::vector<std::string>& p) { events.push_back("snf_update_list " + join(p)); });
        c.on_snf_error.connect(
            [this](const std::string& a, const std::string& b) { events.push_back("snf_error " + a + " " + b); });
        c.on_component_control.connect([this](unsigned n, a2s::cmp_control_t a) {
            events.push_back("component_control " + std::to_string(n) + " " + std::to_string(a));
        });
        c.netinst_id_resync_handler = [this] { events.push_back("netinst_id_resync"); };
        auto quarantine = [this](const char* name) {
            return [this, name](const std::string& a, const std::string& b, unsigned long long n) {
                events.push_back(std::string(name) + " " + a + " " + b + " " + std::to_string(n));
            };
        };
        c.qclean_handler = quarantine("qclean");
        c.qrescan_handler = quarantine("qrescan");
        c.qsendfile_handler = quarantine("qsendfile");
        c.qrestore_handler = [this](const std::string& a, const std::string& b, const std::string& d) {
            events.push_back("qrestore " + a + " " + b + " " + d);
        };
        c.qsyncreq_handler = [this] { events.push_back("qsyncreq"); };
        c.resetpwd_handler = [this] { events.push_back("resetpwd"); };
        c.sysinfo_start_handler = [this] { events.push_back("sysinfo_start"); };
        c.sysinfo_stop_handler = [this] { events.push_back("sysinfo_stop"); };
        auto config = [this](const char* name) {
            return [this, name](unsigned seq, unsigned component, const cfg::config_t& tree) {
                std::string text;
                tree.write(text, 0);
                events.push_back(std::string(name) + " " + std::to_string(seq) + " " + std::to_string(component) +
                                 " " + text);
            };
        };
        c.on_config.connect(config("config"));
        c.on_peruser_config.connect(config("peruser_config"));
        c.on_profile_config.connect(config("profile_config"));
        c.on_install_list.connect([this](std::vector<std::string>& p) { events.push_back("install_list " + join(p)); });
        c.on_rights.connect([this](const rights::rights_t& r) {
            std::string text = "rights";
            for (const auto& [right, value] : r.values())
                text += " " + std::to_string(right) + "=" + std::to_string(value);
            events.push_back(text);
        });
        c.on_proxy_login.connect([this](const std::string& user, const std::string& password) {
            events.push_back("proxy_login <" + user + "> <" + password + ">");
        });
        c.on_snf_update.connect([this](const std::string& name, unsigned long long n, int v,
                                       std::vector<a2s::file_state_t>& files, const std::string& xml) {
            std::string text = "snf_update " + name + " " + std::to_string(n) + " " + std::to_string(v);
            for (const auto& f : files)
                text += " [" + f.first + " " + std::to_string(f.number) + " " + f.second + "]";
            events.push_back(text + " <" + xml + ">");
        });
        c.on_products_meta.connect(text("products_meta"));
        c.qchangeack_handler = [this](const std::string& a, const std::string& b) {
            events.push_back("qchangeack " + a + " " + b);
        };
        c.rate_group_handler = [this](const std::string& group, bool full) {
            events.push_back("rate_group " + group + " " + std::to_string(full) +
                             " restricted=" + std::to_string(client->restricted));
        };
        c.appcontrol_handler = [this](int action, const std::string& name, const cfg::appcontrol_args_t& args) {
            events.push_back("appcontrol " + std::to_string(action) + " " + name + " " + args.to_string());
        };
        c.peruser_config_list_handler = [this](const a2s::peruser_groups_t& groups) {
            std::string text = "peruser_list";
            for (const auto& g : groups) {
                text += " " + std::to_string(g.component) + ":";
                for (const auto& name : g.names)
                    text += (text.back() == ':' ? "" : ",") + name;
            }
            events.push_back(text);
        };
        auto changed = [this](const char* name) {
            return [this, name](unsigned c, const std::string& n) {
                events.push_back(std::string(name) + " " + std::to_string(c) + " " + n);
            };
        };
        c.peruser_config_changed_handler = changed("peruser_changed");
        c.profile_config_changed_handler = changed("profile_changed");
        c.signed_cert_handler = [this](const std::vector<network::proto::sh_certificate_t>& list) {
            events.push_back("signed_cert " + std::to_string(list.size()));
        };
        c.message_handler = [this](const std::string& a, const std::string& b, const std::string& t,
                                   a2s::alert_type_t type, long long stamp,
                                   const std::map<std::string, std::string>& m) {
            std::string fields;
            for (const auto& [k, v] : m)
                fields += " " + k + "=" + v;
            events.push_back("message " + a + " " + b + " " + t + " " + std::to_string(type) + " " +
                             std::to_string(stamp) + fields);
        };
    }
    // What the client sent after login, without line ends.
    std::vector<std::string> own() const
    {
        std::vector<std::string> out;
        const auto all = sent();
        for (size_t i = ready_end; i < all.size(); ++i)
            out.push_back(all[i].substr(0, all[i].size() - 2));
        return out;
    }
    // The decoded text of the VIOLATION the client sent, empty without one.
    std::string violation() const
    {
        for (const auto& line : own())
            if (line.rfind("VIOLATION ", 0) == 0) {
                std::string out;
                runtime::quote::dequote(runtime::lstr_t(line.substr(10)), out);
                return out;
            }
        return {};
    }
};

const char* const config_tree = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":["a","b"]}}}})";

// A server command in a valid form and what it leads to: the events
// recorded (signals, callbacks, the waiting request's outcome, download
// pieces) and the client's own commands ("{seq}" the command's sequence
// number; a trailing '*' matches any rest).
struct valid_case_t {
    const char* line;
    std::vector<std::string> events;
    std::vector<std::string> sent = {};
    const char* body = nullptr;  // null: none
    const char* waiting = "";    // see client_stack_t::prepare
    const char* protocol = "3 62 AGENT";
};

const std::vector<valid_case_t>& valid_cases()
{
    static const std::vector<valid_case_t> rows = {
        {"ADMINMESSAGE 1 2 3 4 5 6 7 8", {"admin_message <1 2 3 4 5 6 7 8>"}, {}},
        {"ADMINMESSAGE 1 2 3 4 5 6 7 8 9", {"admin_message <1 2 3 4 5 6 7 8 9>"}, {}},
        {"ADMINMESSAGE 1 2 3 4 5 6 7 8 9 m%S1",
         {"admin_message <1 2 3 4 5 6 7 8 9 m%S1>"},
         {"ADMINMESSAGE_ACCEPTED m 1"}},
        {"SCAN a%S%PS%Sb%S c", {"scan <a %S b  c>"}, {}},
        {"QESKAN a b", {"qeskan <a>"}, {}},
        {"UNIXQESKAN x%Sy", {"unixqeskan <x y>"}, {}},
        {"MACQESKAN", {"macqeskan <>"}, {}},
        {"BREAKSCAN 4", {"break_scan 4"}, {}},
        {"INTERRUPTSCAN any thing", {}, {}},
        {"UNINSTALL 1", {"uninstall <1>"}, {}},
        {"UNINSTALL 1 2 3 4 5", {"uninstall <1 2 3 4 5>"}, {}},
        {"PGROUPCHANGED x", {"primary_group_changed"}, {}},
        {"SETAGENTSTARTUP 1", {}, {}},
        {"OFFLINE d1 SCAN%Sq", {"scan <q>"}, {"OFFLINEDONE d1"}},
        // Injected commands pass every layer's registry, as received ones do.
        {"OFFLINE d2 PING%Sx", {}, {"PONG x *", "OFFLINEDONE d2"}},
        {"OFFLINE d3 NOOP", {}, {"OFFLINEDONE d3"}},
        {"SNF_UPDATE_LIST a b%Sc", {"snf_update_list a|b c"}, {}},
        {"FORCEUPDATE F", {"force_update 1"}, {}},
        {"FORCEUPDATE A", {"force_update 2"}, {}},
        {"FORCEUPDATE f", {"force_update 0"}, {}},
        {"WRONGBASES", {"force_update 3"}, {}},
        {"EMAILS x", {}, {}},
        {"EMAILSCHANGED", {}, {}},
        {"SCHEDULECHANGED x", {}, {"GETMYSCHEDULE"}},
        {"RIGHTSCHANGED x", {}, {"GETRIGHTS"}},
        {"INSTALLCHANGED", {}, {"GETINSTALL"}},
        {"CONFIGCHANGED 12 x", {}, {"GETCONFIG 12"}},
        {"EXECUTEJOB job%S1 now", {"execute_job <job%S1 now>"}, {}},
        {"NETINSTIDRESYNC", {"netinst_id_resync"}, {}},
        {"QCLEAN a b 42", {"qclean a b 42"}, {}},
        {"QRESCAN a b%Sc +7", {"qrescan a b c 7"}, {}},
        {"QSENDFILE a b 18446744073709551615", {"qsendfile a b 18446744073709551615"}, {}},
        {"QRESTORE a b c d", {"qrestore a b d"}, {}},
        {"QSYNCREQ x", {"qsyncreq"}, {}},
        {"REBOOTSYSTEM why -16", {"reboot_system why -16"}, {}},
        {"SNF_ERROR a b c", {"snf_error a c"}, {}},
        {"RESETPWD", {"resetpwd"}, {}},
        {"CCONTROL 0x0c 2", {"component_control 12 2"}, {}},
        {"CCONTROL abc 2", {}, {}},
        {"SYSINFO START", {"sysinfo_start"}, {}},
        {"SYSINFO STOP", {"sysinfo_stop"}, {}},
        // Answers and commands with bodies.
        {.line = "ACCEPTED x", .events = {"GET ok"}, .waiting = "any"},
        {.line = "CONFIGACCEPTED OK", .events = {"GET ok"}, .waiting = "CONFIGACCEPTED"},
        {.line = "CONFIG 0x10 52", .events = {"GET ok", "config 16 52 k a,b "}, .body = config_tree, .waiting = "CONFIG"},
        {.line = "PERUSERCFG 1 2",
         .events = {"GET ok", "peruser_config 1 2 k a,b "},
         .body = config_tree,
         .waiting = "PERUSERCFG"},
        {.line = "PROFILECFG 010 2",
         .events = {"GET ok", "profile_config 8 2 k a,b "},
         .body = config_tree,
         .waiting = "PROFILECFG"},
        {.line = "CONFIG 1 12 k a,b",
         .events = {"GET ok", "config 1 12 k \"a,b\" "},
         .waiting = "CONFIG",
         .protocol = "3 40 AGENT"},
        {.line = "SCHEDULE every%Sday", .events = {"GET ok", "schedule <every%Sday>"}, .waiting = "SCHEDULE"},
        {.line = "INSTALLLIST a b%Sc", .events = {"GET ok", "install_list a|b c"}, .waiting = "INSTALLLIST"},
        {.line = "RIGHTS 2 1 1 0x5 0", .events = {"GET ok", "rights 1=1 5=0"}, .waiting = "RIGHTS"},
        {.line = "PROXYLOGIN", .events = {"GET ok", "proxy_login <> <>"}, .waiting = "PROXYLOGIN"},
        {.line = "PROXYLOGIN u", .events = {"GET ok", "proxy_login <> <>"}, .waiting = "PROXYLOGIN"},
        {.line = "QCHANGEACK a b", .events = {"GET ok", "qchangeack a b"}, .waiting = "QCHANGEACK"},
        {.line = "TIME 1 2", .events = {}, .sent = {"GETTIME *"}, .waiting = "@time"},
        {.line = "PRODUCTSMETA", .events = {"GET ok", "products_meta <m>"}, .body = "m", .waiting = "PRODUCTSMETA"},
        {.line = "SNF_UPDATE base", .events = {"snf_update base 7 1 [f 3 s] <>"}, .body = "7 1 3 s f\n"},
        {.line = "MESSAGE f t m 2 5", .events = {"message f t m 2 5 a=1"}, .body = "a=1"},
        {"PERUSERCFGCHANGED 0x5 alice", {"peruser_changed 5 alice"}},
        {"PROFILECFGCHANGED 7 p%S1", {"profile_changed 7 p 1"}},
        // Transfer, bandwidth, SFTP and environment answers.
        {"RATEGROUP g 1", {"rate_group g 1 restricted=0"}, {"SFTPVFSLIST APPCTLDB REAL SYSINFO"}},
        {"RATEGROUP g yes", {"rate_group g 0 restricted=1"}, {"SFTPVFSLIST APPCTLDB"}},
        {"ALIVE 100 5 file", {}},
        {"FLATENVRC a b%Sc", {}},  // for the environment sender
        // Below 3.11 nothing serves SFTP: the body is read and dropped.
        {.line = "SFTP APPCTLDB", .events = {}, .body = "packet", .protocol = "3 10 AGENT"},
        {"APPCONTROL generate x 1 2 3 t%Sx", {"appcontrol 0 x 1 2 3 t%Sx"}},
        {"APPCONTROL FORGET x", {"appcontrol 1 x 0 0 0 %Z"}},
        {"PERUSERCFGLIST 5 alice bob 7 carol", {"peruser_list 5:alice,bob 7:carol"}},
        {"PERUSERCFGLIST", {"peruser_list"}},
        {"PERUSERCFGLIST %Z x", {"peruser_list"}},
        {.line = "SIGNEDCERT", .events = {"GET ok", "signed_cert 0"}, .body = "", .waiting = "SIGNEDCERT",
         .protocol = "3 61 AGENT"},
        // Update download pieces: I acknowledges, E finishes, L does both.
        {.line = "SRS_UPDATE I", .events = {"piece abc"}, .sent = {"ACK_RANGE"}, .body = "abc", .waiting = "@download"},
        {.line = "SRS_UPDATE e", .events = {"piece abc", "ARQ_UPDATE ok"}, .body = "abc", .waiting = "@download"},
        {.line = "SRS_UPDATE L",
         .events = {"piece abc", "ARQ_UPDATE ok"},
         .sent = {"ACK_RANGE"},
         .body = "abc",
         .waiting = "@download"},
        // Before 3.1: range and total; below 2.33 acknowledged at once.
        {.line = "SRS_UPDATE n 0:4096 T4096 x",
         .events = {"piece abc", "ARQ_UPDATE ok"},
         .sent = {"ACK_RANGE {seq} 0:4096"},
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 20 AGENT"},
        {.line = "SRS_UPDATE n 0:100 T4096 x",
         .events = {"piece abc"},
         .sent = {"ACK_RANGE {seq} 0:100"},
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 20 AGENT"},
        // An empty update is one empty piece that finishes the download.
        {.line = "SRS_UPDATE n 0:0 T0 x",
         .events = {"piece ", "ARQ_UPDATE ok"},
         .sent = {"ACK_RANGE {seq} 0:0"},
         .body = "",
         .waiting = "@download",
         .protocol = "2 40 AGENT"},
        {.line = "SRS_UPDATE n 0:0 T0 x",
         .events = {"piece ", "ARQ_UPDATE ok"},
         .sent = {"ACK_RANGE {seq} 0:0"},
         .body = "",
         .waiting = "@download",
         .protocol = "2 20 AGENT"},
        {.line = "SRS_UPDATE n 100:4096 T4096 x",
         .events = {"piece abc", "ARQ_UPDATE ok"},
         .sent = {"ACK_RANGE {seq} 100:4096"},
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 40 AGENT"},
    };
    return rows;
}

// The case's sent lines against the client's own.
void expect_sent(const std::vector<std::string>& own, const std::vector<std::string>& expected, uint32_t seq)
{
    ASSERT_EQ(own.size(), expected.size()) << join(own);
    for (size_t i = 0; i < own.size(); ++i) {
        std::string want = expected[i];
        if (const size_t at = want.find("{seq}"); at != std::string::npos)
            want.replace(at, 5, std::to_string(seq));
        if (!want.empty() && want.back() == '*')
            EXPECT_EQ(own[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        else
            EXPECT_EQ(own[i], want);
    }
}

TEST(A2sServerCommands, EachNameReachesItsSignalOrCallbackWithDecodedArguments)
{
    for (const auto& row : valid_cases()) {
        SCOPED_TRACE(std::string(row.protocol) + ": " + row.line);
        client_stack_t s(row.protocol);
        s.prepare(row.waiting);
        const uint32_t seq = s.in_seq;
        s.server(row.line, row.body ? row.body : "", row.body != nullptr);
        s.settle();
        EXPECT_EQ(s.events, row.events);
        expect_sent(s.own(), row.sent, seq);
        EXPECT_EQ(s.client->handlers_in_progress(), 0u);
    }
}

TEST(A2sServerCommands, TheTableCoversEveryRegisteredName)
{
    std::vector<std::string> covered;
    for (const auto& row : valid_cases()) {
        const std::string line = row.line;
        covered.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(covered.begin(), covered.end());
    covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
    EXPECT_EQ(covered, a2s::client::registered_names());
    EXPECT_EQ(covered.size(), 56u);
}

TEST(A2sServerCommands, WrongCountsAndBadValuesEndTheConnection)
{
    const char* const bad_cast = "bad lexical cast: source type value could not be interpreted as target";
    struct row_t {
        const char* line;
        const char* error;  // null: any text
        std::vector<std::string> events = {};
        const char* body = nullptr;
        const char* waiting = "";
        const char* protocol = "3 62 AGENT";
    };
    const row_t rows[] = {
        {"ADMINMESSAGE 1 2 3 4 5 6 7", "command ADMINMESSAGE wants 8 parameters at least instead of 7 received"},
        {"ADMINMESSAGE 1 2 3 4 5 6 7 8 9 10 11",
         "command ADMINMESSAGE wants no more than 10 parameters instead of 11 received"},
        {"QESKAN a", "command QESKAN wants 2 parameters instead of 1 received"},
        {"QESKAN a b c", "command QESKAN wants 2 parameters instead of 3 received"},
        {"BREAKSCAN", "command BREAKSCAN wants 1 parameter at least instead of 0 received"},
        {"BREAKSCAN x", "error during processing breakscan type"},
        {"UNINSTALL 1 2", "command UNINSTALL wants 1 or 5 parameters instead of 2 received"},
        {"OFFLINE d1", "command OFFLINE wants 2 parameters instead of 1 received"},
        {"FORCEUPDATE", "command FORCEUPDATE wants 1 parameter instead of 0 received"},
        {"SNF_ERROR a b", "command SNF_ERROR wants 3 parameters instead of 2 received"},
        {"REBOOTSYSTEM why", "command REBOOTSYSTEM wants 2 parameters instead of 1 received"},
        {"CCONTROL 1", "command CCONTROL wants 2 parameters instead of 1 received"},
        {"REBOOTSYSTEM why 0x10", nullptr},  // the decimal cast's error
        {"SYSINFO start", "unexpected SYSINFO command \"start\""},
        {"SYSINFO", "command SYSINFO wants 1 parameter instead of 0 received"},
        {"SCAN a%Zb", nullptr},  // a malformed escape: the quoted-format error
        {"SCANX a", "unknown command SCANX"},
        {"SCHEDULE s", "unexpected SCHEDULE"},
        {"CONFIGCHANGED", "command CONFIGCHANGED wants at least 1 parameter instead of 0 received"},
        {"QCLEAN a b x", bad_cast},
        {"QRESTORE a b c", "command QRESTORE wants 4 parameters at least instead of 3 received"},
        {"QCHANGEACK a b", "unexpected QCHANGEACK"},
        {"TIME 1 2", "unexpected TIME"},
        {"TIME 1", "command TIME wants 2 parameters instead of 1 received"},
        {"RIGHTS 1 1 1", "unexpected RIGHTS"},
        {.line = "RIGHTS 2 1 1", .error = nullptr, .waiting = "RIGHTS"},  // the reader's error; not finished
        {"PROXYLOGIN", "unexpected PROXYLOGIN"},
        {.line = "PROXYLOGIN a b c",
         .error = "command PROXYLOGIN wants no more than 2 parameters instead of 3 received",
         .events = {"GET ok"},
         .waiting = "PROXYLOGIN"},
        {.line = "PROXYLOGIN a b", .error = "unexpected PROXYLOGIN", .events = {"GET ok"}, .waiting = "PROXYLOGIN"},
        {"RATEGROUP g", "command RATEGROUP wants 2 parameters instead of 1 received"},
        {"ALIVE 1 2", "command ALIVE wants 3 parameters instead of 2 received"},
        {.line = "SFTP", .error = "command SFTP wants 1 parameter instead of 0 received", .body = "x"},
        {.line = "SFTP a b", .error = "command SFTP wants 1 parameter instead of 2 received", .body = "x"},
        {.line = "SFTP unknown", .error = "Unknown VFS \"unknown\" requested", .body = ""},
        // The body reaches the view's session: "pack" is its length, 'e' (101) no request type.
        {.line = "SFTP APPCTLDB", .error = "unexpected packet type #101", .body = "packet"},
        {"APPCONTROL x", "command APPCONTROL wants at least 2 parameters instead of 1 received"},
        {"APPCONTROL DROP x", "invalid \"APPCONTROL\" command \"DROP\""},
        {"APPCONTROL GENERATE x 1 2", "command APPCONTROL:Arguments wants 4 parameters instead of 2 received"},
        {"PERUSERCFGLIST 5", "invalid \"PERUSERCFGLIST\" command because of invalid parameters number (found #1)"},
        {"PERUSERCFGLIST alice 5",
         "invalid \"PERUSERCFGLIST\" command because of list must start with component number"},
        {"PERUSERCFGLIST 5 alice 7", "invalid \"PERUSERCFGLIST\" command because of last list is empty"},
        // Count, then the HMAC, then the waiting request: an unsolicited answer
        // fails with the first check it does not pass.
        {.line = "SIGNEDCERT", .error = "command SIGNEDCERT wants 1 parameter instead of 0 received", .body = ""},
        {.line = "SIGNEDCERT x",
         .error = "command SIGNEDCERT wants 0 parameters instead of 1 received",
         .body = "",
         .protocol = "3 61 AGENT"},
        {.line = "SIGNEDCERT 00fec29b41c5156ea40107b2cc0ed5c6", .error = "signed certificate is not authentic", .body = ""},
        // The MAC of the empty body under the stack's password "pw".
        {.line = "SIGNEDCERT 80fec29b41c5156ea40107b2cc0ed5c6", .error = "unexpected SIGNEDCERT", .body = ""},
        {.line = "SIGNEDCERT", .error = "unexpected SIGNEDCERT", .body = "", .protocol = "3 61 AGENT"},
        {.line = "SIGNEDCERT x",
         .error = "command SIGNEDCERT wants 0 parameters instead of 1 received",
         .body = "",
         .waiting = "SIGNEDCERT",
         .protocol = "3 61 AGENT"},
        {.line = "SIGNEDCERT",
         .error = "command SIGNEDCERT wants 1 parameter instead of 0 received",
         .body = "",
         .waiting = "SIGNEDCERT"},
        // Refused before the body: no download waits for the piece.
        {.line = "SRS_UPDATE E", .error = "unexpected SRS_UPDATE", .body = "abc"},
        {.line = "SRS_UPDATE E", .error = "unexpected SRS_UPDATE", .body = "abc", .waiting = "ARQ"},
        {.line = "SRS_UPDATE E", .error = "unexpected SRS_UPDATE", .body = "abc", .waiting = "@nowriter"},
        {.line = "SRS_UPDATE X", .error = "SRS_UPDATE: unknown flag 'X'", .body = "abc", .waiting = "@download"},
        {.line = "SRS_UPDATE I L",
         .error = "command SRS_UPDATE wants 1 parameter instead of 2 received",
         .body = "abc",
         .waiting = "@download"},
        {.line = "SRS_UPDATE n 0:10 T5 x",
         .error = "SRS_UPDATE: invalid range '0:10' of 'T5'",
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 20 AGENT"},
        {.line = "SRS_UPDATE n 0:10 T10",
         .error = "command SRS_UPDATE wants 4 parameters instead of 3 received",
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 40 AGENT"},
        // A minus sign in an unsigned field, which the decimal cast would wrap
        // to the type's maximum.
        {"BREAKSCAN -1", "error during processing breakscan type"},
        {"CONFIGCHANGED -1", bad_cast},
        {"QCLEAN a b -1", bad_cast},
        {"QRESCAN a b -1", bad_cast},
        {"QSENDFILE a b -0", bad_cast},
        {"RATEGROUP g -1", "invalid \"RATEGROUP\" command \"-1\""},
        {.line = "SNF_UPDATE base", .error = bad_cast, .body = "-1 1\n"},
        {.line = "SNF_UPDATE base", .error = bad_cast, .body = "7 1 3 s f\n-1 s f\n"},
        {.line = "SRS_UPDATE n 0:-1 T-1 x",
         .error = bad_cast,
         .body = "abc",
         .waiting = "@download",
         .protocol = "2 20 AGENT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.protocol) + ": " + row.line);
        client_stack_t s(row.protocol);
        s.prepare(row.waiting);
        s.server(row.line, row.body ? row.body : "", row.body != nullptr);
        EXPECT_EQ(s.events, row.events);
        const std::string error = s.violation();
        if (row.error)
            EXPECT_EQ(error, row.error);
        else
            EXPECT_FALSE(error.empty());
        const std::vector<std::string> own = s.own();
        EXPECT_EQ(own.empty() ? "<none>" : own.back(), "STOP");
    }
}

// A configuration body longer than any configuration is refused as the
// command's parse error once its length is announced, before a byte of it
// arrives; one at the bound is read.
TEST(A2sServerCommands, ConfigBodyBeyondTheBoundIsRefusedBeforeItArrives)
{
    const size_t max = network::proto::cfg::max_config_text;
    for (const char* word : {"CONFIG", "PERUSERCFG", "PROFILECFG"}) {
        SCOPED_TRACE(word);
        client_stack_t s;
        s.prepare(word);
        s.lower->receive(std::to_string(s.in_seq++) + " " + word + " T" + std::to_string(max + 1) + " 1 52\r\n");
        s.run();
        EXPECT_EQ(s.violation(), "configuration of " + std::to_string(max + 1) + " bytes is longer than " +
                                     std::to_string(max) + " bytes");
        EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::busy) << "the request is not finished";
    }
    client_stack_t s;
    s.prepare("CONFIG");
    const std::string tree = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":[")";
    const std::string end = R"("]}}}})";
    s.server("CONFIG 1 52", tree + std::string(max - tree.size() - end.size(), 'v') + end, true);
    EXPECT_EQ(s.violation(), "");
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0], "GET ok");
    EXPECT_EQ(s.events[1].size(), std::string("config 1 52 k  ").size() + max - tree.size() - end.size());
}

// The configuration as read reaches the log at TRACE3 whole when short; a
// long one is cut, the line saying how much is left out.
TEST(A2sServerCommands, TheConfigurationsLogLineIsCut)
{
    const size_t limit = network::proto::wire_dump_limit;
    log_capture capture("ALL:DEBUG3");
    size_t logged = 0;
    for (const size_t length : {size_t(100), limit + 1000}) {
        SCOPED_TRACE(length);
        const std::string text = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":[")" + std::string(length, 'v') + R"("]}}}})";
        client_stack_t s;
        s.prepare("CONFIG");
        s.server("CONFIG 1 52", text, true);
        EXPECT_EQ(s.violation(), "");
        const auto lines = capture.containing(": CONFIG 52 -> ");
        ASSERT_EQ(lines.size(), ++logged);
        network::proto::cfg::config_t tree;
        tree.parse(runtime::lstr_t(text), 2);
        const std::string written = a2s::masked_config_text(tree, 2);
        const std::string shown = lines.back().substr(lines.back().find(" -> ") + 4);
        if (written.size() <= limit)
            EXPECT_EQ(shown, written.substr(0, written.find_last_not_of('\n') + 1));
        else
            EXPECT_EQ(shown, written.substr(0, limit) + "... " + std::to_string(written.size() - limit) + " more bytes");
    }
}

TEST(A2sServerCommands, RestrictedClientIgnoresJobRebootPasswordAndReportOrders)
{
    for (const char* line : {"EXECUTEJOB j", "REBOOTSYSTEM", "RESETPWD", "SYSINFO start"}) {
        SCOPED_TRACE(line);
        client_stack_t s("3 62 AGENT", true);
        s.server(line);
        EXPECT_TRUE(s.events.empty());
        EXPECT_TRUE(s.violation().empty());
    }
    client_stack_t s("3 62 AGENT", true);
    s.server("SCAN a");
    EXPECT_EQ(s.events, std::vector<std::string>{"scan <a>"}) << "not a restricted command";
    s.server("SCHEDULECHANGED");
    EXPECT_TRUE(s.own().empty()) << "GETMYSCHEDULE is not sent while restricted";

    // The server's rate group decides.
    s.server("RATEGROUP g 1");
    s.server("EXECUTEJOB j1");
    s.server("RATEGROUP g 0");
    s.server("EXECUTEJOB j2");
    EXPECT_EQ(s.events, (std::vector<std::string>{"scan <a>", "rate_group g 1 restricted=0", "execute_job <j1>",
                                                  "rate_group g 0 restricted=1"}));
}

TEST(A2sServerCommands, MessageBodyAndVersions)
{
    {
        client_stack_t s;
        s.server("MESSAGE f t%Sx m 0x2 -5", "a=1\r\na=2\nb\r\n\r\nc=x=y", true);
        EXPECT_EQ(s.events, std::vector<std::string>{"message f t x m 2 -5 a=1 c=x=y"});
    }
    {
        client_stack_t s;
        s.server("MESSAGE f t m abc 1", "a=1", true);
        EXPECT_TRUE(s.events.empty()) << "an invalid type is only logged";
        EXPECT_TRUE(s.violation().empty());
        s.server("MESSAGE f t m 1 x", "a=1", true);
        EXPECT_TRUE(s.events.empty()) << "an invalid timestamp is only logged";
        s.server("MESSAGE f t m 1", "a=1", true);
        EXPECT_EQ(s.violation(), "command MESSAGE wants 5 parameters instead of 4 received");
    }
    {
        client_stack_t s("3 0 AGENT");
        s.server("MESSAGE f t m 1 2");
        EXPECT_TRUE(s.events.empty()) << "ignored before 3.1, and carries no body";
        EXPECT_TRUE(s.violation().empty());
        EXPECT_EQ(s.client->handlers_in_progress(), 0u);
    }
}

TEST(A2sServerCommands, AnswersFinishOnlyTheCommandThatWaitsForThem)
{
    std::vector<std::string> outcomes;
    {
        client_stack_t s;
        s.client->send(std::make_shared<waiting_cmd>("GETMYSCHEDULE", "SCHEDULE", outcomes));
        s.run();
        s.server("SCHEDULE every%Sday 1");
        EXPECT_EQ(outcomes, std::vector<std::string>{"GETMYSCHEDULE ok"}) << "finished before the content";
        EXPECT_EQ(s.events, std::vector<std::string>{"schedule <every%Sday 1>"});
        EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::ready);
    }
    outcomes.clear();
    {
        client_stack_t s;
        s.client->send(std::make_shared<waiting_cmd>("GETRIGHTS", "RIGHTS", outcomes));
        s.run();
        s.server("SCHEDULE s");
        EXPECT_EQ(s.violation(), "unexpected SCHEDULE");
        EXPECT_TRUE(s.events.empty());
    }
    EXPECT_EQ(outcomes, std::vector<std::string>{"GETRIGHTS failed"}) << "stays in flight until the disconnect";
    outcomes.clear();
    {
        client_stack_t s;
        s.client->send(std::make_shared<waiting_cmd>("QSYNC", "", outcomes));
        s.run();
        s.server("ACCEPTED whatever");
        EXPECT_EQ(outcomes, std::vector<std::string>{"QSYNC ok"});
        s.server("ACCEPTED");
        EXPECT_EQ(s.violation(), "unexpected command reply in ready/1 state");
    }
}

// Records a configuration signal as "<seq> <component> <tree in format 0>".
void record_config(a2s::client::signal_t<unsigned, unsigned, const cfg::config_t&>& signal,
                   std::vector<std::string>& out)
{
    signal.connect([&out](unsigned seq, unsigned component, const cfg::config_t& tree) {
        std::string text;
        tree.write(text, 0);
        out.push_back(std::to_string(seq) + " " + std::to_string(component) + " " + text);
    });
}

TEST(A2sServerCommands, ConfigurationAnswersReadReferencesAndChooseTheFormat)
{
    struct row_t {
        const char* protocol;
        const char* waiting;  // the answer word the request waits for
        const char* line;
        const char* body;  // null: no body
        std::string config, peruser, profile;
        const char* error;
    };
    const char* tree = R"({"mstr":["r"],"slav":{"r":{"attr":{"k":["a","b"]}}}})";
    const row_t rows[] = {
        {"3 62 AGENT", "CONFIG", "CONFIG 0x10 52", tree, "16 52 k a,b ", "", "", nullptr},
        {"3 62 AGENT", "PERUSERCFG", "PERUSERCFG 1 2", tree, "", "1 2 k a,b ", "", nullptr},
        {"3 62 AGENT", "PROFILECFG", "PROFILECFG 010 2", tree, "", "", "8 2 k a,b ", nullptr},
        {"3 40 AGENT", "CONFIG", "CONFIG 1 12 k a,b", nullptr, "1 12 k \"a,b\" ", "", "", nullptr},
        {"3 40 AGENT", "CONFIG", "CONFIG 1 13 k a,b", nullptr, "1 13 k a,b ", "", "", nullptr},
        {"3 62 AGENT", "CONFIG", "CONFIG 1 2 3", tree, "", "", "",
         "more than 2 parameters found in \"CONFIG\" command"},
        {"3 62 AGENT", "RIGHTS", "CONFIG 1 2", tree, "", "", "", "unexpected CONFIG"},
        {"3 62 AGENT", "CONFIG", "PROFILECFG 1 2", tree, "", "", "", "unexpected PROFILECFG"},
        {"3 40 AGENT", "CONFIG", "CONFIG 1 abc k v", nullptr, "", "", "",
         "unable to parse \"Component\" parameter because of invalid character 'a' (0x61) in \"unsigned int\" number "
         "\"abc\" at position 1"},
        {"3 62 AGENT", "CONFIG", "CONFIG 1x 2", tree, "", "", "",
         "unable to parse \"SeqRef\" parameter because of invalid character 'x' (0x78) in \"unsigned int\" number "
         "\"1x\" at position 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> outcomes, config, peruser, profile;  // outlive the stack
        client_stack_t s(row.protocol);
        record_config(s.client->on_config, config);
        record_config(s.client->on_peruser_config, peruser);
        record_config(s.client->on_profile_config, profile);
        s.client->send(std::make_shared<waiting_cmd>("GET", row.waiting, outcomes));
        s.run();
        s.server(row.line, row.body ? row.body : "", row.body != nullptr);
        auto one = [](const std::string& v) { return v.empty() ? std::vector<std::string>{} : std::vector{v}; };
        EXPECT_EQ(config, one(row.config));
        EXPECT_EQ(peruser, one(row.peruser));
        EXPECT_EQ(profile, one(row.profile));
        if (row.error) {
            EXPECT_NE(s.violation().find(row.error), std::string::npos) << s.violation();
            EXPECT_TRUE(outcomes.empty()) << "the request stays in flight";
            EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::busy);
        } else {
            EXPECT_EQ(outcomes, std::vector<std::string>{"GET ok"});
        }
    }
}

TEST(A2sServerCommands, ConfigAcceptedInstallListAndChangedLists)
{
    struct row_t {
        const char* line;
        std::vector<std::string> outcomes;
    };
    for (const row_t& row :
         {row_t{"CONFIGACCEPTED OK", {"SAVECONFIG ok"}}, row_t{"CONFIGACCEPTED ERROR x", {"SAVECONFIG failed"}}}) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> outcomes;
        {
            client_stack_t s;
            s.client->send(std::make_shared<waiting_cmd>("SAVECONFIG", "CONFIGACCEPTED", outcomes));
            s.run();
            s.server(row.line);
            EXPECT_EQ(outcomes, row.outcomes);
            EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::ready);
        }
    }
    {
        client_stack_t s;
        s.server("CONFIGACCEPTED");
        EXPECT_EQ(s.violation(), "command CONFIGACCEPTED wants at least 1 parameter instead of 0 received");
    }
    {
        std::vector<std::string> outcomes, lists;
        client_stack_t s;
        s.client->on_install_list.connect([&](std::vector<std::string>& p) { lists.push_back(join(p)); });
        s.client->send(std::make_shared<waiting_cmd>("GETINSTALL", "INSTALLLIST", outcomes));
        s.run();
        s.server("INSTALLLIST a b%Sc");
        EXPECT_EQ(outcomes, std::vector<std::string>{"GETINSTALL ok"});
        EXPECT_EQ(lists, std::vector<std::string>{"a|b c"});
        s.server("INSTALLLIST a");
        EXPECT_EQ(s.violation(), "unexpected INSTALLLIST");
    }
    {
        std::vector<std::string> changes;
        client_stack_t s;
        s.client->peruser_config_changed_handler = nullptr;
        s.server("PERUSERCFGCHANGED x");
        EXPECT_TRUE(s.violation().empty()) << "nobody listens: not looked at";
        s.client->peruser_config_changed_handler = [&](unsigned c, const std::string& n) {
            changes.push_back("peruser " + std::to_string(c) + " " + n);
        };
        s.client->profile_config_changed_handler = [&](unsigned c, const std::string& n) {
            changes.push_back("profile " + std::to_string(c) + " " + n);
        };
        s.server("PERUSERCFGCHANGED 0x5 alice");
        s.server("PROFILECFGCHANGED 7 p%S1");
        EXPECT_EQ(changes, (std::vector<std::string>{"peruser 5 alice", "profile 7 p 1"}));
        s.server("PROFILECFGCHANGED x y");
        EXPECT_EQ(s.violation().rfind("unable to decode component number because of ", 0), 0u) << s.violation();
    }
}

TEST(A2sServerCommands, TimeTakesThreeRoundTripsThenDecides)
{
    constexpr int64_t second = 100'000'000;
    struct row_t {
        int64_t server_ahead;  // the server's clock against the agent's
        bool apply;
    };
    // Each answer comes 2 ms after its request: half a round trip is 1 ms.
    constexpr int64_t round_trip = 2 * second / 1000;
    network::timers::manual_time time;
    for (const row_t row : {row_t{2 * second, true}, row_t{-3 * second, true}, row_t{0, false}}) {
        SCOPED_TRACE(row.server_ahead);
        log_capture debug("TextProto/Client/A2S:DEBUG");
        std::vector<std::string> outcomes;
        std::vector<long long> offsets;
        client_stack_t s;
        s.client->on_time_sync.connect([&](long long offset, bool apply) {
            outcomes.push_back(apply ? "apply" : "keep");
            offsets.push_back(offset);
        });
        s.client->on_time_offset.connect(
            [&](long long offset) { outcomes.push_back("offset " + std::to_string(offset)); });
        const auto request = std::make_shared<a2s::commands::time_sync>();
        s.client->send(request);
        s.run();
        for (int round = 0; round < 3; ++round) {
            const std::string last = s.own().back();
            ASSERT_EQ(last.rfind("GETTIME ", 0), 0u) << last;
            const int64_t echoed = std::stoll(last.substr(8));
            EXPECT_LE(std::abs(echoed - runtime::timestamp_t::now().value), second);
            EXPECT_TRUE(outcomes.empty());
            time.advance(round_trip);
            s.server("TIME " + std::to_string(echoed) + " " + std::to_string(echoed + row.server_ahead));
        }
        // Microseconds are 100 ticks each.
        const std::string offset_us = std::to_string((round_trip - row.server_ahead) / 100);
        EXPECT_EQ(debug.containing("RTT is 1000 mks, offset is " + offset_us + " mks").size(), 1u);
        const auto own = s.own();
        EXPECT_EQ(
            std::count_if(own.begin(), own.end(), [](const std::string& l) { return l.rfind("GETTIME", 0) == 0; }), 3);
        ASSERT_EQ(offsets.size(), 1u);
        EXPECT_LE(std::abs(offsets[0] + row.server_ahead), second / 10);
        if (row.apply)
            EXPECT_EQ(outcomes, (std::vector<std::string>{"apply", "offset " + std::to_string(offsets[0])}));
        else
            EXPECT_EQ(outcomes, std::vector<std::string>{"keep"});
        EXPECT_TRUE(request->succeeded_);
        EXPECT_LT(request->mean_half_rtt(), second);
        EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::ready);
        EXPECT_TRUE(s.violation().empty());
    }
    client_stack_t s;
    s.client->send(std::make_shared<a2s::commands::time_sync>());
    s.run();
    s.server("TIME x 2");
    EXPECT_EQ(s.violation(), "bad TIME command params");

    // Times at the ends of the range are taken without overflow, and
    // logged as dates.
    log_capture debug("ALL:DEBUG3");
    std::vector<long long> offsets;
    client_stack_t extreme;
    extreme.client->on_time_sync.connect([&](long long offset, bool) { offsets.push_back(offset); });
    extreme.client->send(std::make_shared<a2s::commands::time_sync>());
    extreme.run();
    for (const char* line : {"TIME -9223372036854775808 0", "TIME 9223372036854775807 0",
                             "TIME 0 -9223372036854775808"})
        extreme.server(line);
    EXPECT_EQ(offsets, std::vector<long long>{INT64_MAX});
    EXPECT_TRUE(extreme.violation().empty());
}

TEST(A2sServerCommands, QchangeAckFinishesTheReportAndPassesTwoTexts)
{
    struct row_t {
        const char* line;
        std::vector<std::string> acks;
    };
    for (const row_t& row :
         {row_t{"QCHANGEACK a b%Sc", {"a b c"}}, row_t{"QCHANGEACK a", {}}, row_t{"QCHANGEACK a %Z", {}}}) {
        SCOPED_TRACE(row.line);
        std::vector<std::string> outcomes, acks;
        client_stack_t s;
        s.client->qchangeack_handler = [&](const std::string& a, const std::string& b) { acks.push_back(a + " " + b); };
        s.client->send(a2s::commands::q_change("1"));
        s.client->send(std::make_shared<waiting_cmd>("NEXT", "", outcomes));
        s.run();
        s.server(row.line);
        EXPECT_EQ(acks, row.acks);
        EXPECT_EQ(s.own().back(), "NEXT ") << "the report was finished";
        EXPECT_TRUE(s.violation().empty());
    }
    client_stack_t s;
    s.client->qclean_handler = nullptr;
    s.server("QCLEAN a b x");
    EXPECT_TRUE(s.violation().empty()) << "the number is not read without a listener";
    s.server("QCLEAN a b");
    EXPECT_EQ(s.violation(), "command QCLEAN wants 3 parameters at least instead of 2 received");
}

TEST(A2sServerCommands, UpdateOfferAndProductsMetaCarryBodies)
{
    std::vector<std::string> offers, metas, outcomes;
    client_stack_t s;
    s.client->on_snf_update.connect([&](const std::string& name, unsigned long long n, int v,
                                        std::vector<a2s::file_state_t>& files, const std::string& xml) {
        std::string text = name + " " + std::to_string(n) + " " + std::to_string(v);
        for (const auto& f : files)
            text += " [" + f.first + " " + std::to_string(f.number) + " " + f.second + "]";
        offers.push_back(text + " <" + xml + ">");
    });
    s.client->on_products_meta.connect([&](const std::string& t) { metas.push_back(t); });
    s.server("SNF_UPDATE base", "7 -2 3 s1 f1\n4 s2 f2\n", true);
    s.server("SNF_UPDATE base", "7 1 3 s f:products-xml:<p/>:products-xml:x", true);
    EXPECT_EQ(offers, (std::vector<std::string>{"base 7 -2 [f1 3 s1] [f2 4 s2] <>", "base 7 1 [f 3 s] <<p/>>"}));
    s.client->send(std::make_shared<waiting_cmd>("GETPRODUCTSMETA", "PRODUCTSMETA", outcomes));
    s.run();
    s.server("PRODUCTSMETA", "meta text", true);
    EXPECT_EQ(outcomes, std::vector<std::string>{"GETPRODUCTSMETA ok"});
    EXPECT_EQ(metas, std::vector<std::string>{"meta text"});
    s.server("SNF_UPDATE a b", "7 1", true);
    EXPECT_EQ(s.violation(), "command SNF_UPDATE wants 1 parameter instead of 2 received");
}

TEST(A2sServerCommands, SnfErrorFailsTheWaitingDownload)
{
    std::vector<std::string> outcomes;
    struct download : waiting_cmd {
        using waiting_cmd::waiting_cmd;
        unsigned lane() const override { return 1; }
    };
    client_stack_t s;
    s.client->send(std::make_shared<download>("ARQ_UPDATE", "", outcomes));
    s.run();
    s.server("SNF_ERROR a b c");
    EXPECT_EQ(s.events, std::vector<std::string>{"snf_error a c"});
    EXPECT_EQ(outcomes, std::vector<std::string>{"ARQ_UPDATE failed"});
    EXPECT_EQ(s.client->machine().state(1), a2s::machine_t::ready);
}

std::string hmac_md5(const std::string& key, const std::string& data)
{
    runtime::hmac_md5_t mac(key.data(), key.size());
    mac.compute(data.data(), data.size());
    return mac.hex_digest();
}

TEST(A2sServerCommands, SignedCertificatesAreAuthenticatedFrom362)
{
    std::string pem;
    a2s_test::server_key().cert->to_pem(pem);
    const std::string body = pem + "\n" + pem;
    std::string upper = hmac_md5("pw", body);  // the stack's station password
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string wrong = upper;
    wrong[3] = wrong[3] == '0' ? '1' : '0';
    struct row_t {
        const char* protocol;
        std::string line;
        std::vector<std::string> events;
        const char* error;
    };
    const row_t rows[] = {
        {"3 62 AGENT", "SIGNEDCERT " + upper, {"GET ok", "signed_cert 2"}, nullptr},
        {"3 62 AGENT", "SIGNEDCERT " + wrong, {}, "signed certificate is not authentic"},
        {"3 61 AGENT", "SIGNEDCERT", {"GET ok", "signed_cert 2"}, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        client_stack_t s(row.protocol);
        s.prepare("SIGNEDCERT");
        s.server(row.line, body, true);
        EXPECT_EQ(s.events, row.events);
        if (row.error) {
            EXPECT_EQ(s.violation(), row.error);
            EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::busy) << "the request is not finished";
        }
    }
    // The protocol debug lines, with the switch on (its own ctest entry).
    const bool debug = runtime::switches::flag("ZRVCSD_PROTO_DEBUG");
    log_capture capture("TextProtocol:DEBUG");
    std::vector<std::string> bodies;
    client_stack_t s;
    s.client->signed_cert_handler = [&](const std::vector<network::proto::sh_certificate_t>& list) {
        for (const auto& certificate : list) {
            std::string text;
            certificate->to_pem(text);
            bodies.push_back(text);
        }
    };
    s.prepare("SIGNEDCERT");
    const std::string mac = hmac_md5("pw", pem);
    s.server("SIGNEDCERT " + mac, pem, true);
    EXPECT_EQ(bodies, std::vector<std::string>{pem});
    EXPECT_EQ(capture.containing("HMAC-MD5 (lcl): " + mac).size(), debug ? 1u : 0u);
    EXPECT_EQ(capture.containing("HMAC-MD5 (rmt): " + mac).size(), debug ? 1u : 0u);
    EXPECT_EQ(capture.containing("CN=server").size(), debug ? 1u : 0u) << "the certificate's text";
}

// The station's certificate request in PEM form.
std::string station_request_pem(runtime::security::sh_gost_cert_req_t& request)
{
    static runtime::security::gost_signature_t key = [] {
        runtime::security::gost_signature_t k;
        k.generate();
        return k;
    }();
    request = std::make_shared<runtime::security::gost_cert_req_t>();
    std::string subject = "/CN=station-7";
    request->create(key, subject);
    std::string pem;
    request->to_pem(pem);
    return pem;
}

// SIGNCERT's parameter is the MAC of exactly the body after it, keyed with
// the password of the moment the command leaves: two requests queued
// behind each other with a password change in between are each sealed under
// their own. The body is a request OpenSSL verifies.
TEST(A2sServerCommands, SignCertificateSealsTheRequestWithTheCurrentPassword)
{
    runtime::security::sh_gost_cert_req_t request;
    const std::string pem = station_request_pem(request);
    client_stack_t s;
    auto first = a2s::commands::sign_certificate(request);
    auto second = a2s::commands::sign_certificate(request);
    s.client->send(first);
    s.client->send(second);
    s.run();
    ASSERT_EQ(s.own().size(), 1u) << "one request in flight in lane 0";
    s.client->session().set_credentials("station-7", "pw2");
    s.server("SIGNEDCERT " + hmac_md5("pw2", ""), "", true);
    const auto own = s.own();
    ASSERT_EQ(own.size(), 2u);
    const std::string frames[] = {s.sent()[s.ready_end], s.sent()[s.ready_end + 1]};
    const char* passwords[] = {"pw", "pw2"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(passwords[i]);
        const std::string head = "SIGNCERT T" + std::to_string(pem.size()) + " ";
        ASSERT_EQ(frames[i].rfind(head, 0), 0u) << frames[i];
        const size_t eol = frames[i].find("\r\n");
        EXPECT_EQ(frames[i].substr(head.size(), eol - head.size()), hmac_md5(passwords[i], pem));
        EXPECT_EQ(frames[i].substr(eol + 2), pem + "\r\n");
    }
    EXPECT_EQ(s.client->machine().state(0), a2s::machine_t::busy) << "the second waits for its SIGNEDCERT";

    temp_dir_t dir;
    put_file(dir / "req.pem", pem);
    int status = -1;
    const std::string out = shell_output("openssl req -engine gost -in " + dir / "req.pem" + " -noout -verify 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
}

TEST(A2sServerCommands, SignCertificateIsNotSentBelow362)
{
    runtime::security::sh_gost_cert_req_t request;
    station_request_pem(request);
    client_stack_t s("3 61 AGENT");
    auto command = a2s::commands::sign_certificate(request);
    s.client->send(command);
    s.run();
    EXPECT_TRUE(s.own().empty());
    EXPECT_TRUE(command->succeeded_);
    EXPECT_EQ(command->delivery_, a2s::delivery_t::unsupported);
}

// The server's end of GETPROXYLOGIN: opens the key block the agent sent
// and seals `password` with it.
std::string sealed_password(const std::string& sent, const std::string& password, bool with_mac)
{
    const size_t head = sent.find("\r\n");
    const std::string block = sent.substr(head + 2, sent.size() - head - 4);
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (with_mac)
        mac = std::make_shared<runtime::hmac_md5_t>("pw", 2);
    runtime::security::exchange::server server(a2s_test::server_key().key, runtime::lstr_t(block), mac);
    std::string encoded;
    runtime::base64::encode(runtime::lstr_t(server.encrypt(runtime::lstr_t(password))), encoded);
    return encoded;
}

TEST(A2sServerCommands, ProxyLoginOpensThePasswordWithTheRequestsKeyExchange)
{
    for (const char* protocol : {"3 61 AGENT", "3 62 AGENT"}) {
        SCOPED_TRACE(protocol);
        std::vector<std::string> outcomes;
        client_stack_t s(protocol);
        struct watched_t : a2s::commands::get_proxy_login_t {
            completion_t done;
            explicit watched_t(std::vector<std::string>& out)
                : done(
                      *this, [&out](bool ok) { out.push_back(ok ? "ok" : "failed"); }, "proxy login")
            {
            }
        };
        auto request = std::make_shared<watched_t>(outcomes);
        s.client->send(request);
        s.run();
        ASSERT_TRUE(request->exchange());
        const std::string sent = s.sent().back();
        ASSERT_EQ(sent.rfind("GETPROXYLOGIN T", 0), 0u) << sent;
        const std::string sealed = sealed_password(sent, "hunter2", std::string(protocol) == "3 62 AGENT");
        request.reset();
        s.server("PROXYLOGIN proxy%Suser " + sealed);
        EXPECT_EQ(s.events, std::vector<std::string>{"proxy_login <proxy user> <hunter2>"});
        EXPECT_EQ(outcomes, std::vector<std::string>{"ok"});
        EXPECT_TRUE(s.violation().empty()) << s.violation();
    }
    // A password sealed under another exchange does not open.
    client_stack_t s;
    s.client->send(std::make_shared<a2s::commands::get_proxy_login_t>());
    s.run();
    client_stack_t other;
    other.client->send(std::make_shared<a2s::commands::get_proxy_login_t>());
    other.run();
    s.server("PROXYLOGIN u " + sealed_password(other.sent().back(), "hunter2", true));
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.violation().empty());
}

// Every server command that carries a credential, with every log subsystem
// at its most verbose level (and, in the ctest entry with the switches, the
// body dumps on): the credential is never logged, the masked lines are.
TEST(A2sServerCommands, CredentialsNeverReachTheLog)
{
    const bool dumps = runtime::switches::flag("ZRVCSD_DUMP_REPO_COMMANDS");
    network::proto::cfg::debug = true;
    log_capture capture("ALL:DEBUG3");
    {
        client_stack_t s("3 62 AGENT");
        s.prepare("CONFIG");
        s.server("CONFIG 1 2", R"({"mstr":["r"],"slav":{"r":{"attr":{"ProxyPassword":["hunter2"]}}}})", true);
        EXPECT_EQ(s.events.size(), 2u);
        s.server("SNF_UPDATE base", "7 1 3 s f:products-xml:<p password=\"hunter2\"/>:products-xml:x", true);
        s.server("ALIVE 100 5 file");
    }
    {
        client_stack_t s("3 40 AGENT");
        s.prepare("CONFIG");
        s.server("CONFIG 1 12 user bob password hunter2");
        EXPECT_EQ(s.events.size(), 2u);
    }
    {
        client_stack_t s("3 62 AGENT");
        auto request = std::make_shared<a2s::commands::get_proxy_login_t>();
        s.client->send(request);
        s.run();
        const std::string sealed = sealed_password(s.sent().back(), "hunter2", true);
        request.reset();
        s.server("PROXYLOGIN bob " + sealed);
        EXPECT_EQ(s.events, std::vector<std::string>{"proxy_login <bob> <hunter2>"});
    }
    network::proto::cfg::debug = false;
    EXPECT_EQ(capture.containing("hunter2"), std::vector<std::string>{});
    EXPECT_EQ(capture.containing(": CONFIG 2 -> ").size(), 1u) << "the tree's text at TRACE3";
    EXPECT_EQ(capture.containing(": CONFIG 12 -> password *** user bob ").size(), 1u);
    EXPECT_EQ(capture.containing("'ProxyPassword' -> '***'").size(), 1u) << "the tree's dump";
    EXPECT_EQ(capture.containing("File tranfer \"file\" is alive (100 bytes loaded, 5 cps)").size(), 1u);
    EXPECT_EQ(capture.containing("SNF_UPDATE body is:\\x0A7 1 3 s f:products-xml:<p password=\"***\"/>").size(),
              dumps ? 1u : 0u);
}

// Texts from the wire in log lines: control bytes and ill-formed UTF-8 are
// escaped, so a server cannot write lines that read like the agent's own.
TEST(A2sServerCommands, WireTextsInLogLinesAreEscaped)
{
    const bool dumps = runtime::switches::flag("ZRVCSD_DUMP_REPO_COMMANDS");
    log_capture capture("ALL:DEBUG3");
    client_stack_t s("3 62 AGENT");
    s.server("ALIVE 100 5 a%0A20261227%SERR%Sfake");
    s.server("SNF_UPDATE base", "7 1 3 s f:products-xml:<p\x1b[2J\xff/>:products-xml:x", true);
    EXPECT_TRUE(s.violation().empty()) << s.violation();
    EXPECT_EQ(capture.containing("\n20261227"), std::vector<std::string>{});
    EXPECT_EQ(capture.containing("\x1b"), std::vector<std::string>{});
    EXPECT_EQ(capture.containing("File tranfer \"a\\x0A20261227 ERR fake\" is alive").size(), 1u);
    EXPECT_EQ(capture.containing("SNF_UPDATE body is:\\x0A7 1 3 s f:products-xml:<p\\x1B[2J\\xFF/>").size(),
              dumps ? 1u : 0u);
}

TEST(A2sServerCommands, APieceWithoutDownloadIsRefusedBeforeItsBody)
{
    client_stack_t s;
    s.lower->receive(std::to_string(s.in_seq++) + " SRS_UPDATE T1000 E\r\n");
    s.run();
    EXPECT_EQ(s.violation(), "unexpected SRS_UPDATE") << "refused with no body byte received";
}

TEST(A2sServerCommands, LongDownloadPiecesTellTheServerTheyAreAlive)
{
    network::timers::manual_time time;
    client_stack_t s;
    s.client->set_filesystem_storage(0);  // only the notice on the wire
    s.prepare("@download");
    const std::string head = std::to_string(s.in_seq++) + " SRS_UPDATE T10 E\r\n";
    s.lower->receive(head + "0123");
    s.run();
    auto pass = [&](int64_t seconds) {
        time.advance(seconds * runtime::time::ticks_per_second);
        network::timers::run_due(s.lower->io);
    };
    pass(20);
    // The notice leaves from a timer handler: wait for it on a busy machine.
    network::timers::run_until(
        s.lower->io, [&] { return !s.own().empty(); }, std::chrono::seconds(2));
    ASSERT_EQ(s.own().size(), 1u) << join(s.own());
    EXPECT_EQ(s.own()[0].rfind("ALIVE 4 ", 0), 0u) << s.own()[0];
    EXPECT_NE(s.own()[0].find(" update"), std::string::npos) << s.own()[0];
    s.lower->receive("456789\r\n");
    s.run();
    EXPECT_EQ(s.events, (std::vector<std::string>{"piece 0123", "piece 456789", "ARQ_UPDATE ok"}));
    pass(40);
    EXPECT_EQ(s.own().size(), 1u) << "no notice once the piece is complete";
}

}  // namespace
