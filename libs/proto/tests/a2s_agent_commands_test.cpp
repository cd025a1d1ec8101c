// The agent's commands over the whole client stack and a stand-in transport:
// the wire form of each command at the agreed protocol versions that change
// it, whether it is sent at all, what its completion reports, and the slots
// of the command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "a2s_stack.hpp"
#include "log_capture.hpp"
#include "proto/a2s/command_table.hpp"
#include "proto/a2s/quarantine_commands.hpp"
#include "proto/a2s/report_commands.hpp"
#include "proto/a2s/request_commands.hpp"
#include "proto/a2s/simple_commands.hpp"
#include "proto/a2s/status_commands.hpp"
#include "runtime/process/switches.hpp"

using namespace network::proto;
namespace commands = a2s::commands;
using a2s::delivery_t;

namespace {

using outcome_t = std::optional<std::pair<bool, delivery_t>>;
using done_t = a2s::async_cmd::completion_t::function_t;
using make_t = std::function<a2s::sh_async_cmd(a2s::client& client, done_t done)>;

// A client logged in to a server of `protocol` ("<major> <minor> <capabilities>").
struct agent_stack_t : a2s_test::stack_t {
    explicit agent_stack_t(const std::string& protocol, bool restricted = false)
    {
        log_in(protocol, {}, restricted);
        run();
    }
    // Sends `command` and returns what went on the wire.
    std::vector<std::string> offer(const a2s::sh_async_cmd& command)
    {
        const size_t before = lower->sent.size();
        client->send(command);
        run();
        const auto all = sent();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    long idle_restarts() const
    {
        return std::count(lower->controls.begin(), lower->controls.end(), "restart_idle_timer");
    }
};

// A command-client view that reports a version of its own.
struct version_t : a2s::if_command_client_t {
    version_t(uint32_t major, uint32_t minor) : major_(major), minor_(minor) {}
    uint32_t proto_major() const override { return major_; }
    uint32_t proto_minor() const override { return minor_; }
    void send_command(network::request_queue&&) override {}
    void start_idle_timer() override {}
    uint32_t major_, minor_;
};

runtime::timestamp_t at(const char* digits)
{
    runtime::timestamp_t t;
    t.from_digits(digits);
    return t;
}

// A tree with a list value and a credential.
cfg::config_t sample_config()
{
    cfg::config_t config;
    config.parse(runtime::lstr_t(R"({"mstr":["r"],"slav":{"r":{"attr":{"a":["1","2"],"ProxyPassword":["pw7"]}}}})"), 2);
    return config;
}

appctl::fileinfo_t file(bool with_tail)
{
    appctl::fileinfo_t f;
    for (int i = 0; i < 8; ++i)
        f.f[i] = "f" + std::to_string(i);
    f.f[3] = "a b";
    f.x = 4096;
    if (with_tail) {
        f.f[8] = "f8";
        f.f[9] = "";
        f.f[10] = "f10";
        f.f[11] = "f11";
        f.y1 = at("20260102030405006");
        f.y2 = at("20260102030405007");
        f.y3 = 0;
    }
    return f;
}

a2s::sh_async_cmd appctl_command(uint32_t b)
{
    appctl::fileinfo_t unnamed = file(true);  // without its first text, sent as "%Z"
    unnamed.f[0].clear();
    return commands::appcontrol_event("s1", "s2", "", "s4", file(true), std::move(unnamed), at("20261227010203004"), 1,
                                      b, 3, 1ull << 40, true, 7, 8);
}

make_t appctl_event(uint32_t b)
{
    return [b](a2s::client&, done_t) { return appctl_command(b); };
}

make_t virus(uint32_t f)
{
    return [f](a2s::client&, done_t done) {
        return commands::virus("a", "b b", 1, 2, 3, f, "g", "h", "", "j", std::move(done), "k", "l");
    };
}

const std::string appctl_head = "APPCTLEVENT s1 s2 20261227010203004 1 ";
const std::string appctl_files =
    " 3 1099511627776 1 %Z s4 f0 f1 f2 a%Sb f4 f5 f6 f7 4096 f11 f8 %Z f10 20260102030405006 20260102030405007 0 %Z";

struct row_t {
    const char* what;
    const char* protocol;
    make_t make;
    std::vector<std::string> wire = {};  // empty: not sent
    const char* refusal = "";       // the capability word that keeps it off the wire
    const char* answer = nullptr;   // the server's answer that finishes it
    outcome_t outcome = {};         // what its completion reports; none: it has none
    bool restricted = false;
};

const outcome_t sent_ok{{true, delivery_t::sent}};
const outcome_t failed{{false, delivery_t::sent}};
const outcome_t unsupported{{true, delivery_t::unsupported}};

std::vector<row_t> rows()
{
    const std::vector<commands::product_state_t> products = {
        {"20-zrvagntd", 5, 'R', 6, true}, {"30-scanner", 7, 'S', 8, false}, {"10-zrvupgrade", 9, 'U', 10, false}};
    const os_device_t disk{"usb disk", "100%", "", "t4", 3};
    const os_device_group_t group{"g1", "g 2", "g3"};
    const commands::security_id_t sid{1, 5, {21, 1004}};
    // clang-format off
    return {
        // Requests.
        {"GETCONFIG", "3 62 AGENT", [](auto&, auto) { return commands::get_config(5); }, {"GETCONFIG 5\r\n"}},
        {"GETPERUSERCFG without names", "3 50 AGENT",
         [](auto&, auto) { return commands::get_peruser_config(7, {}); }, {"GETPERUSERCFG 7\r\n"}},
        {"GETPERUSERCFG names quoted", "3 62 AGENT",
         [](auto&, auto) { return commands::get_peruser_config(7, {"a b", "c, d", ""}); },
         {"GETPERUSERCFG 7 a%Sb c%Md %Z\r\n"}},
        {"GETPERUSERCFG below 3.50", "3 40 AGENT", [](auto&, auto) { return commands::get_peruser_config(7, {}); }},
        {"GETPROFILECFG", "3 50 AGENT", [](auto&, auto) { return commands::get_profile_config(8, {"p"}); },
         {"GETPROFILECFG 8 p\r\n"}},
        {"GETPROFILECFG below 3.50", "3 49 AGENT", [](auto&, auto) { return commands::get_profile_config(8, {}); }},
        {"GETRIGHTS", "3 62 AGENT", [](auto&, auto) { return commands::get_rights(); }, {"GETRIGHTS\r\n"}},
        {"GETINSTALL", "3 62 AGENT", [](auto&, auto) { return commands::get_install_list(); }, {"GETINSTALL\r\n"}},
        {"GETMYSCHEDULE", "3 62 AGENT", [](auto&, auto) { return commands::get_schedule(); }, {"GETMYSCHEDULE\r\n"}},
        {"GETMYSCHEDULE restricted", "3 62 AGENT", [](auto&, auto) { return commands::get_schedule(); }, {}, "",
         nullptr, {}, true},
        {"GETPRODUCTSMETA", "3 62 AGENT", [](auto&, auto) { return commands::get_products_meta("x y"); },
         {"GETPRODUCTSMETA x%Sy\r\n"}},
        {"SAVECONFIG 3.40 component 12: format 1 on the line", "3 40 AGENT",
         [](auto&, done_t done) { return commands::save_config(12, sample_config(), std::move(done)); },
         {"SAVECONFIG 12 a 1 a 2 ProxyPassword pw7 \r\n"}, "", "CONFIGACCEPTED OK", sent_ok},
        {"SAVECONFIGDIFF 3.40 component 13: format 0", "3 40 AGENT",
         [](auto&, done_t done) { return commands::save_configdiff(13, sample_config(), std::move(done)); },
         {"SAVECONFIGDIFF 13 a 1,2 ProxyPassword pw7 \r\n"}, "", "CONFIGACCEPTED ERROR", failed},
        {"SAVECONFIG 3.50: the tree as body", "3 50 AGENT",
         [](auto&, done_t done) { return commands::save_config(13, sample_config(), std::move(done)); },
         {"SAVECONFIG T77 13\r\n"
          R"({"mstr":["r"],"slav":{"r":{"attr":{"a":["1","2"],"ProxyPassword":["pw7"]}}}})"
          "\n\r\n"},
         "", "CONFIGACCEPTED OK", sent_ok},

        // Scan, job and threat reports.
        {"BEGIN", "3 62 AGENT",
         [](auto&, done_t done) { return commands::begin("a", "", 1, "d d", 2, 3, std::move(done)); },
         {"BEGIN a %Z 1 d%Sd 2 3\r\n"}, "NORUN", "ACCEPTED", sent_ok},
        {"END", "3 62 AGENT", [](auto&, done_t done) { return commands::end("a", "b", 4, 5, std::move(done)); },
         {"END a b 4 5\r\n"}, "NORUN", "ACCEPTED", sent_ok},
        {"VIRUS 3.12: ten items", "3 12 AGENT", virus(0), {"VIRUS a b%Sb 1 2 3 0 g h %Z j\r\n"}, "NOINFECTION",
         "ACCEPTED", sent_ok},
        {"VIRUS 3.13: twelve items", "3 13 AGENT", virus(0), {"VIRUS a b%Sb 1 2 3 0 g h %Z j k l\r\n"},
         "NOINFECTION", "ACCEPTED", sent_ok},
        {"VIRUS scan error bit", "3 62 AGENT", virus(0x20), {"VIRUS a b%Sb 1 2 3 32 g h %Z j k l\r\n"},
         "NOSCANERROR", "ACCEPTED", sent_ok},
        {"VIRUS negative status", "3 62 AGENT", virus(0x80000000u),
         {"VIRUS a b%Sb 1 2 3 2147483648 g h %Z j k l\r\n"}, "NOSCANERROR", "ACCEPTED", sent_ok},
        {"VIRUS bits outside the error mask", "3 62 AGENT", virus(0x1001u),
         {"VIRUS a b%Sb 1 2 3 4097 g h %Z j k l\r\n"}, "NOINFECTION", "ACCEPTED", sent_ok},
        {"HIPSEVENT below 3.12", "3 11 AGENT",
         [](auto&, done_t done) {
             return commands::hips("a", 1, "c", 2, "e", 3, true, false, 4, "j", "k", std::move(done), "l", "m");
         },
         {}, "NOINFECTION", nullptr, unsupported},
        {"HIPSEVENT 3.12", "3 12 AGENT",
         [](auto&, done_t done) {
             return commands::hips("a", 1, "c", 2, "e", 3, true, false, 4, "j", "k", std::move(done), "l", "m");
         },
         {"HIPSEVENT a 1 c 2 e 3 1 0 4 j k\r\n"}, "NOINFECTION", "ACCEPTED", sent_ok},
        {"HIPSEVENT 3.13", "3 13 AGENT",
         [](auto&, done_t done) {
             return commands::hips("a", 1, "c", 2, "e", 3, true, false, 4, "j", "k", std::move(done), "l", "m");
         },
         {"HIPSEVENT a 1 c 2 e 3 1 0 4 j k l m\r\n"}, "NOINFECTION", "ACCEPTED", sent_ok},
        {"JOBEXECUTED long form", "3 62 AGENT",
         [](a2s::client& c, done_t done) {
             return commands::job_executed(c, 9, "s1", "s2", "s3", "", std::move(done));
         },
         {"JOBEXECUTED 9 s1 s3 %Z s2\r\n"}, "NOAJOBTRACK", "ACCEPTED", sent_ok},
        {"JOBEXECUTED short form at 3.0", "3 0 AGENT",
         [](a2s::client& c, done_t done) {
             return commands::job_executed(c, 9, "s1", "s2", "s3", "s4", std::move(done));
         },
         {"JOBEXECUTED 9 s1 s3 s4\r\n"}, "NOAJOBTRACK", "ACCEPTED", sent_ok},
        {"JOBEXECUTED made at 3.0, sent to 3.62", "3 62 AGENT",
         [](auto&, done_t done) {
             return commands::job_executed(version_t(3, 0), 9, "s1", "s2", "s3", "s4", std::move(done));
         },
         {"JOBEXECUTED 9 s1 s3 s4\r\n"}, "NOAJOBTRACK", "ACCEPTED", sent_ok},
        {"STATISTICS raw", "3 62 AGENT",
         [](auto&, done_t done) { return commands::statistics("a=1 b=2\t", std::move(done)); },
         {"STATISTICS a=1 b=2%09\r\n"}, "NOSCANSTAT", "ACCEPTED", sent_ok},
        {"ISCANSTATE", "3 62 AGENT", [](auto&, auto) { return commands::iscan_state("STARTED", "r1", ""); },
         {"ISCANSTATE STARTED r1 %Z\r\n"}, "NOISCAN"},
        {"ISCANSTAT", "3 62 AGENT", [](auto&, auto) { return commands::iscan_stat("r 1", "x y"); },
         {"ISCANSTAT r%S1 x y\r\n"}, "NOISCAN"},
        {"CSTART kind 7 at 2.6", "2 6 AGENT",
         [](auto&, auto) { return commands::c_start(11, 7, 12, "a", "b", at("20261227013000123")); },
         {"CSTART 20261227013000123 11 4 12 a b\r\n"}, "NORUN"},
        {"CSTART kind 7 at 2.7", "2 7 AGENT",
         [](auto&, auto) { return commands::c_start(11, 7, 12, "a", "b", at("20261227013000123")); },
         {"CSTART 20261227013000123 11 7 12 a b\r\n"}, "NORUN"},
        {"CSTART kind 5 at 2.6", "2 6 AGENT",
         [](auto&, auto) { return commands::c_start(11, 5, 12, "", "b", at("20261227013000123")); },
         {"CSTART 20261227013000123 11 4 12 %Z b\r\n"}, "NORUN"},
        {"CSTART kind 4 at 2.6", "2 6 AGENT",
         [](auto&, auto) { return commands::c_start(11, 4, 12, "a", "b", at("20261227013000123")); },
         {"CSTART 20261227013000123 11 4 12 a b\r\n"}, "NORUN"},
        {"CEND", "3 62 AGENT", [](auto&, auto) { return commands::c_end(11); }, {"CEND 11\r\n"}, "NORUN"},

        // Status, inventory and update commands.
        {"PRODUCTSTATUS 2.9", "2 9 AGENT",
         [products](auto&, auto) { return commands::product_state("upd", products, false); },
         {"PRODUCTSTATUS upd 7 S 30-scanner\r\n"}},
        {"PRODUCTSTATUS 2.10", "2 10 AGENT",
         [products](auto&, auto) { return commands::product_state("upd", products, false); },
         {"PRODUCTSTATUS upd 5 R 6 20-zrvagntd 7 S 30-scanner 9 U 10 10-zrvupgrade\r\n"}},
        {"PRODUCTSTATUS 2.20", "2 20 AGENT",
         [products](auto&, auto) { return commands::product_state("upd", products, false); },
         {"PRODUCTSTATUS upd 5 R1 6 20-zrvagntd 7 S0 30-scanner 9 U0 10 10-zrvupgrade\r\n"}},
        {"ANF_STATE", "3 62 AGENT", [](auto&, auto) { return commands::product_state("anf", {}, true); },
         {"ANF_STATE anf\r\n"}},
        {"AGENTSTATUS 3.59", "3 59 AGENT", [](auto&, auto) { return commands::agent_status("ok", 3); },
         {"AGENTSTATUS ok\r\n"}},
        {"AGENTSTATUS 3.60", "3 60 AGENT", [](auto&, auto) { return commands::agent_status("ok", 3); },
         {"AGENTSTATUS ok 3\r\n"}},
        {"VIRUSBASES", "3 62 AGENT", [](auto&, auto) { return commands::virus_bases("v 1"); },
         {"VIRUSBASES v 1\r\n"}},
        {"BASESTATUS", "3 62 AGENT", [](auto&, auto) { return commands::base_status(""); }, {"BASESTATUS \r\n"}},
        {"INSTALLED", "3 62 AGENT", [](auto&, auto) { return commands::installed("c"); }, {"INSTALLED c\r\n"},
         "NOCOMPONENTS"},
        {"MODULES", "3 62 AGENT", [](auto&, auto) { return commands::modules("m"); }, {"MODULES m\r\n"},
         "NOMODULES"},
        {"USERLOGON 3.49", "3 49 AGENT",
         [](auto&, auto) {
             return commands::user_logon("u", 1, at("20261227013000123"), 2, "t", true, nullptr);
         },
         {"USERLOGON 1 u 1 20261227013000123 2 t\r\n"}, "NOUSERLOGON"},
        {"USERLOGON 3.50 without sid", "3 50 AGENT",
         [](auto&, auto) {
             return commands::user_logon("u", 1, at("20261227013000123"), 2, "t", false, nullptr);
         },
         {"USERLOGON 0 u 1 20261227013000123 2 t %Z\r\n"}, "NOUSERLOGON"},
        {"USERLOGON 3.62 with sid", "3 62 AGENT",
         [sid](auto&, auto) {
             return commands::user_logon("u v", 1, at("20261227013000123"), 2, "", true, &sid);
         },
         {"USERLOGON 1 u%Sv 1 20261227013000123 2 %Z S-1-5-21-1004\r\n"}, "NOUSERLOGON"},
        {"GEOLOCATION", "3 62 AGENT", [](auto&, auto) { return commands::geolocation("55.7 37.6", -3, "b"); },
         {"GEOLOCATION -3 55.7 37.6 b\r\n"}},
        {"STATIONLINK below 3.62", "3 61 AGENT",
         [](auto&, auto) { return commands::station_link("peer", at("20261227013000123"), true); }},
        {"STATIONLINK 3.62", "3 62 AGENT",
         [](auto&, auto) { return commands::station_link("peer 1", at("20261227013000123"), true); },
         {"STATIONLINK peer%S1 20261227013000123 1\r\n"}},
        {"REBOOTSTATUS 3.0", "3 0 AGENT", [](auto&, auto) { return commands::reboot_status(-2); }},
        {"REBOOTSTATUS 3.1", "3 1 AGENT", [](auto&, auto) { return commands::reboot_status(-2); },
         {"REBOOTSTATUS -2\r\n"}},
        {"REBOOTSTATUS 3.59", "3 59 AGENT", [](auto&, auto) { return commands::reboot_status(2); },
         {"REBOOTSTATUS 2\r\n"}},
        {"REBOOTSTATUS 3.60", "3 60 AGENT", [](auto&, auto) { return commands::reboot_status(2); }},
        {"DEINSTALLED", "3 62 AGENT",
         [](auto&, done_t done) { return commands::deinstalled("a", "", std::move(done)); },
         {"DEINSTALLED a %Z\r\n"}, "", nullptr, sent_ok},
        {"OFFLINEDONE", "3 62 AGENT", [](auto&, auto) { return commands::offline_done("%Z"); },
         {"OFFLINEDONE %Z\r\n"}},
        {"ADMINMESSAGE_ACCEPTED", "3 62 AGENT", [](auto&, auto) { return commands::admin_msg_accepted("7"); },
         {"ADMINMESSAGE_ACCEPTED 7\r\n"}},
        {"MESSAGERECEIVED", "3 62 AGENT", [](auto&, auto) { return commands::message_received("m"); },
         {"MESSAGERECEIVED m\r\n"}},
        {"NETINSTIDCHECK", "3 62 AGENT", [](auto&, auto) { return commands::netinst_id_check("n"); },
         {"NETINSTIDCHECK n\r\n"}},
        {"NETINSTID", "3 62 AGENT", [](auto&, auto) { return commands::netinst_id("a b"); },
         {"NETINSTID a%Sb\r\n"}},
        {"SYSINFORC below 3.62", "3 61 AGENT", [](auto&, auto) { return commands::sysinfo_started("r1"); }},
        {"SYSINFORC START", "3 62 AGENT", [](auto&, auto) { return commands::sysinfo_started("r1"); },
         {"SYSINFORC START r1\r\n"}, "", "ACCEPTED"},
        {"SYSINFORC STOP", "3 62 AGENT", [](auto&, auto) { return commands::sysinfo_stopped("r1"); },
         {"SYSINFORC STOP r1\r\n"}, "", "ACCEPTED"},
        {"SYSINFORC OK", "3 62 AGENT", [](auto&, auto) { return commands::sysinfo_ok("r1", "/tmp/a b"); },
         {"SYSINFORC OK r1 /tmp/a%Sb\r\n"}, "", "ACCEPTED"},
        {"SYSINFORC FAIL", "3 62 AGENT", [](auto&, auto) { return commands::sysinfo_failed("r1", ""); },
         {"SYSINFORC FAIL r1 %Z\r\n"}, "", "ACCEPTED"},
        {"SYSINFORC PROGRESS", "3 62 AGENT", [](auto&, auto) { return commands::sysinfo_progress("r1", 40); },
         {"SYSINFORC PROGRESS r1 40\r\n"}, "", "ACCEPTED"},
        {"ARQ_UPDATE 2.20 with a range", "2 20 AGENT",
         [](auto&, done_t done) {
             return commands::update_download("pkg 1", 300, -1, {'x', 0, 'y'}, nullptr, std::move(done), 3, 5);
         },
         {std::string("ARQ_UPDATE T10 pkg%S1 3:5\r\n300 -1 x") + '\0' + "y\r\n"}, "", "SNF_ERROR a b c", failed},
        {"ARQ_UPDATE 2.20 with d = 0", "2 20 AGENT",
         [](auto&, done_t done) {
             return commands::update_download("pkg", 300, 2, {'x'}, nullptr, std::move(done), 3, 0);
         },
         {"ARQ_UPDATE T7 pkg\r\n300 2 x\r\n"}, "", "SNF_ERROR a b c", failed},
        {"ARQ_UPDATE 2.19 without a range", "2 19 AGENT",
         [](auto&, done_t done) {
             return commands::update_download("pkg", 300, 2, {}, nullptr, std::move(done), 3, 5);
         },
         {"ARQ_UPDATE T6 pkg\r\n300 2 \r\n"}},
        {"ARQ_UPDATE 3.62 with d = 0", "3 62 AGENT",
         [](auto&, done_t done) {
             return commands::update_download("pkg", 0, 0, {}, nullptr, std::move(done), 0, 0);
         },
         {"ARQ_UPDATE T4 pkg\r\n0 0 \r\n"}},

        // Quarantine, device and application-control reports.
        {"QFILE with data", "3 62 AGENT",
         [](auto&, auto) { return commands::q_file("q 1", "unsent", std::make_shared<const std::string>("data")); },
         {"QFILE T4 q 1\r\ndata\r\n"}, "NOQUARANTINE"},
        {"QFILE without data", "3 62 AGENT", [](auto&, auto) { return commands::q_file("q", "b", nullptr); },
         {"QFILE N q\r\n"}, "NOQUARANTINE"},
        {"QCHANGE", "3 62 AGENT", [](auto&, auto) { return commands::q_change("c"); }, {"QCHANGE c\r\n"},
         "NOQUARANTINE", "QCHANGEACK c"},
        {"QRESCANRESULT", "3 62 AGENT", [](auto&, auto) { return commands::q_rescan_result("r"); },
         {"QRESCANRESULT r\r\n"}, "NOQUARANTINE"},
        {"QRESCANSTARTED", "3 62 AGENT", [](auto&, auto) { return commands::q_rescan_started("r"); },
         {"QRESCANSTARTED r\r\n"}, "NOQUARANTINE"},
        {"QRESCANFINISHED", "3 62 AGENT", [](auto&, auto) { return commands::q_rescan_finished("r"); },
         {"QRESCANFINISHED r\r\n"}, "NOQUARANTINE"},
        {"QSYNCCHECK", "3 62 AGENT", [](auto&, auto) { return commands::q_sync_check(12345678901ull); },
         {"QSYNCCHECK 12345678901\r\n"}, "NOQUARANTINE"},
        {"QCLEANACK", "3 62 AGENT", [](auto&, auto) { return commands::q_cleanack("c"); }, {"QCLEANACK c\r\n"},
         "NOQUARANTINE"},
        {"QRESTOREACK", "3 62 AGENT", [](auto&, auto) { return commands::q_restoreack("r"); },
         {"QRESTOREACK r\r\n"}, "NOQUARANTINE"},
        {"OSDEVICES whole list", "3 62 AGENT", [disk](auto&, auto) { return commands::os_devices::devices({disk}); },
         {"OSDEVICES T25\r\n\x03 usb%Sdisk 100%P %Z t4 3\r\n"}, "NODEVICES"},
        {"OSDEVICES empty list", "3 62 AGENT", [](auto&, auto) { return commands::os_devices::devices({}); },
         {"OSDEVICES T1\r\n\x03\r\n"}, "NODEVICES"},
        {"OSDEVICES changes", "3 62 AGENT",
         [disk](auto&, auto) { return commands::os_devices::devices_delta({"id 1", "id2"}, {disk}); },
         {"OSDEVICES T37\r\n\x02 id%S1 id2 \x01 usb%Sdisk 100%P %Z t4 3\r\n"}, "NODEVICES"},
        {"OSDEVICES removed only", "3 62 AGENT",
         [](auto&, auto) { return commands::os_devices::devices_delta({"id"}, {}); }, {"OSDEVICES T4\r\n\x02 id\r\n"},
         "NODEVICES"},
        {"OSDEVGROUPS added only", "3 62 AGENT",
         [group](auto&, auto) { return commands::os_devices::groups_delta({}, {group}); },
         {"OSDEVGROUPS T12\r\n\x01 g1 g%S2 g3\r\n"}, "NODEVICES"},
        {"OSDEVGROUPS whole list", "3 62 AGENT",
         [group](auto&, auto) { return commands::os_devices::groups({group, group}); },
         {"OSDEVGROUPS T23\r\n\x03 g1 g%S2 g3 g1 g%S2 g3\r\n"}, "NODEVICES"},
        {"OSDEVICES no changes", "3 62 AGENT", [](auto&, auto) { return commands::os_devices::devices_delta({}, {}); },
         {"OSDEVICES N\r\n"}, "NODEVICES"},
        {"DEVICEBLOCKED 3.49", "3 49 AGENT",
         [disk](auto&, auto) { return commands::os_device_blocked("a", disk, "b"); },
         {"DEVICEBLOCKED a usb%Sdisk 100%P %Z t4\r\n"}},
        {"DEVICEBLOCKED 3.50", "3 50 AGENT",
         [disk](auto&, auto) { return commands::os_device_blocked("a", disk, "b"); },
         {"DEVICEBLOCKED a usb%Sdisk 100%P %Z t4 b\r\n"}},
        {"APPCTLEVENT below 3.50", "3 49 AGENT", appctl_event(4), {}, "NOAPPCTLSTAT"},
        {"APPCTLEVENT 3.50 b = 4", "3 50 AGENT", appctl_event(4), {appctl_head + "4" + appctl_files + "\r\n"},
         "NOAPPCTLSTAT", "ACCEPTED"},
        {"APPCTLEVENT 3.60 b = 5", "3 60 AGENT", appctl_event(5),
         {appctl_head + "5" + appctl_files + " 7 8\r\n"}, "NOAPPCTLBLOCK", "ACCEPTED"},
        {"APPCTLEVENT 3.62 b = 10", "3 62 AGENT", appctl_event(10),
         {appctl_head + "10" + appctl_files + " 7 8\r\n"}, "NOAPPCTLSTAT", "ACCEPTED"},
        {"APPCTLBASEREADY", "3 62 AGENT",
         [](auto&, auto) { return commands::appcontrol_base_ready("db 1", "", 7, "c", 8); },
         {"APPCTLBASEREADY db%S1 %Z 7 c 8\r\n"}},
    };
    // clang-format on
}

}  // namespace

namespace {

struct slots_t {
    const char* reply;  // null: no answer; "": any
    bool idle;
    unsigned lane;
};

// The answer each command waits for, whether the idle timer restarts once
// it left, and its lane.
const std::map<std::string, slots_t> expected_slots = {
    {"GETCONFIG", {"CONFIG", false, 0}},
    {"GETPERUSERCFG", {"PERUSERCFG", false, 0}},
    {"GETPROFILECFG", {"PROFILECFG", false, 0}},
    {"GETRIGHTS", {"RIGHTS", false, 0}},
    {"GETINSTALL", {"INSTALLLIST", false, 0}},
    {"GETMYSCHEDULE", {"SCHEDULE", false, 0}},
    {"SAVECONFIG", {"CONFIGACCEPTED", false, 0}},
    {"SAVECONFIGDIFF", {"CONFIGACCEPTED", false, 0}},
    {"GETPRODUCTSMETA", {"PRODUCTSMETA", false, 0}},
    {"GETTIME", {"TIME", false, 0}},
    {"SIGNCERT", {"SIGNEDCERT", false, 0}},
    {"FLATENV", {nullptr, true, 0}},
    {"FILESYSTEMS", {nullptr, true, 0}},
    {"BEGIN", {"ACCEPTED", false, 0}},
    {"END", {"ACCEPTED", false, 0}},
    {"VIRUS", {"ACCEPTED", false, 0}},
    {"HIPSEVENT", {"ACCEPTED", false, 0}},
    {"JOBEXECUTED", {"", false, 0}},
    {"STATISTICS", {"ACCEPTED", false, 0}},
    {"ISCANSTATE", {nullptr, true, 0}},
    {"ISCANSTAT", {nullptr, true, 0}},
    {"CSTART", {nullptr, true, 0}},
    {"CEND", {nullptr, true, 0}},
    {"PRODUCTSTATUS", {nullptr, true, 0}},
    {"ANF_STATE", {nullptr, true, 0}},
    {"AGENTSTATUS", {nullptr, true, 0}},
    {"VIRUSBASES", {nullptr, true, 0}},
    {"BASESTATUS", {nullptr, true, 0}},
    {"INSTALLED", {nullptr, false, 0}},
    {"MODULES", {nullptr, false, 0}},
    {"USERLOGON", {nullptr, true, 0}},
    {"GEOLOCATION", {nullptr, true, 0}},
    {"STATIONLINK", {nullptr, false, 0}},
    {"REBOOTSTATUS", {nullptr, false, 0}},
    {"DEINSTALLED", {nullptr, true, 0}},
    {"OFFLINEDONE", {nullptr, false, 0}},
    {"ADMINMESSAGE_ACCEPTED", {nullptr, false, 0}},
    {"MESSAGERECEIVED", {nullptr, false, 0}},
    {"NETINSTIDCHECK", {nullptr, false, 0}},
    {"NETINSTID", {nullptr, false, 0}},
    {"SYSINFORC", {"ACCEPTED", false, 0}},
    {"ARQ_UPDATE", {"", false, 1}},
    {"QFILE", {nullptr, true, 0}},
    {"QCHANGE", {"QCHANGEACK", false, 0}},
    {"QRESCANRESULT", {nullptr, true, 0}},
    {"QRESCANSTARTED", {nullptr, true, 0}},
    {"QRESCANFINISHED", {nullptr, true, 0}},
    {"QSYNCCHECK", {nullptr, true, 0}},
    {"QCLEANACK", {nullptr, false, 0}},
    {"QRESTOREACK", {nullptr, false, 0}},
    {"OSDEVICES", {nullptr, true, 0}},
    {"OSDEVGROUPS", {nullptr, true, 0}},
    {"DEVICEBLOCKED", {nullptr, true, 0}},
    {"APPCTLEVENT", {"ACCEPTED", false, 0}},
    {"APPCTLBASEREADY", {nullptr, false, 0}},
};

std::string word_of(const std::string& line) { return line.substr(0, line.find_first_of(" \r")); }

}  // namespace

TEST(A2sAgentCommands, WireFormsByVersionRefusalsAndCompletions)
{
    for (const row_t& row : rows()) {
        SCOPED_TRACE(std::string(row.what) + " to " + row.protocol);
        std::vector<std::pair<bool, delivery_t>> outcomes;
        const done_t done = [&](bool ok, delivery_t how) { outcomes.emplace_back(ok, how); };
        unsigned major = 0, minor = 0;
        ASSERT_EQ(std::sscanf(row.protocol, "%u %u", &major, &minor), 2);
        if (major < 2 || (major == 2 && minor < 18)) {
            // Older servers are refused at login: the command is tested and
            // stamped as the client and its machine would do.
            agent_stack_t s("2 18 AGENT");
            const a2s::sh_async_cmd command = row.make(*s.client, done);
            EXPECT_EQ(command->refusal_name(), row.refusal);
            std::vector<std::string> wire;
            if (command->is_supported(version_t(major, minor))) {
                command->proto_major_ = major;
                command->proto_minor_ = minor;
                command->build_cmd().copy_to(wire.emplace_back());
            }
            EXPECT_EQ(wire, row.wire);
            continue;
        }
        {
            agent_stack_t s(row.protocol, row.restricted);
            a2s::sh_async_cmd command = row.make(*s.client, done);
            EXPECT_EQ(command->refusal_name(), row.refusal);
            const long restarts = s.idle_restarts();
            EXPECT_EQ(s.offer(command), row.wire);
            if (!row.wire.empty()) {
                const std::string word = word_of(row.wire.front());
                ASSERT_TRUE(expected_slots.count(word)) << word;
                const slots_t& slots = expected_slots.at(word);
                EXPECT_EQ(command->want_reply(), slots.reply != nullptr);
                EXPECT_EQ(command->reply_name(), slots.reply ? slots.reply : "");
                EXPECT_EQ(command->lane(), slots.lane);
                if (!slots.reply) {
                    EXPECT_EQ(s.idle_restarts() - restarts, slots.idle ? 1 : 0);
                }
            }
            if (row.answer)
                s.server(row.answer);
            command.reset();
            EXPECT_EQ(outcomes.size(), row.outcome ? 1u : 0u);
            if (row.outcome && !outcomes.empty()) {
                EXPECT_EQ(outcomes.front(), *row.outcome);
            }
            if (row.answer) {
                EXPECT_TRUE(s.client->is_ready()) << "the answer finished the command";
            }
        }
        if (row.wire.empty() || !*row.refusal)
            continue;
        // A server that announces the refusal word does not get it.
        outcomes.clear();
        agent_stack_t s(std::string(row.protocol) + "," + row.refusal, row.restricted);
        EXPECT_TRUE(s.offer(row.make(*s.client, done)).empty());
        const std::vector<std::pair<bool, delivery_t>> refused{{true, delivery_t::refused}};
        EXPECT_EQ(outcomes, row.outcome ? refused : decltype(outcomes){});
    }
}

TEST(A2sAgentCommands, EveryWordOfTheTableHasItsSlots)
{
    size_t words = 0;
    for (const a2s::command_row_t& row : a2s::command_rows()) {
        SCOPED_TRACE(row.word);
        ++words;
        ASSERT_TRUE(expected_slots.count(row.word));
        const slots_t& slots = expected_slots.at(row.word);
        EXPECT_EQ(row.reply == nullptr, slots.reply == nullptr);
        if (row.reply && slots.reply) {
            EXPECT_STREQ(row.reply, slots.reply);
        }
        EXPECT_EQ(row.idle_timer, slots.idle);
        EXPECT_EQ(row.lane, slots.lane);
    }
    EXPECT_EQ(words, expected_slots.size());
    EXPECT_THROW(a2s::command_row("NOSUCHWORD"), exceptions_namespace::BUG_exception::shell);
}

TEST(A2sAgentCommands, SavedConfigurationIsTracedWithCredentialsMasked)
{
    agent_stack_t s("3 62 AGENT");
    log_capture capture("TextProto/Client/A2S:TRACE3");
    const auto wire = s.offer(commands::save_config(13, sample_config(), nullptr));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_NE(wire[0].find(R"("ProxyPassword":["pw7"])"), std::string::npos) << "the server gets the value";
    const auto traced = capture.containing("SAVECONFIG 13 -> ");
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_NE(traced[0].find(R"("ProxyPassword":["***"])"), std::string::npos) << traced[0];
    EXPECT_EQ(traced[0].find("pw7"), std::string::npos);

    // The forms of older servers mask the same way when asked to.
    for (int format : {0, 1}) {
        std::string plain, shown;
        sample_config().write(plain, format);
        sample_config().write(shown, format, true);
        EXPECT_NE(plain.find("ProxyPassword pw7 "), std::string::npos) << format;
        EXPECT_NE(shown.find("ProxyPassword "), std::string::npos) << format;
        EXPECT_NE(shown.find("***"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("pw7"), std::string::npos) << format;
    }
}

TEST(A2sAgentCommands, UpdateDownloadBodyIsDumpedOnlyBehindTheSwitch)
{
    agent_stack_t s("3 62 AGENT");
    log_capture capture("TextProto/Client/A2S:DEBUG3");
    const std::string data = "name=pkg\nProxyPassword = pw7\r\nsize=3\n";
    const auto wire =
        s.offer(commands::update_download("pkg", 3, 1, {data.begin(), data.end()}, nullptr, nullptr, 0, 0));
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_NE(wire[0].find("pw7"), std::string::npos);
    const auto dumped = capture.containing("ARQ_UPDATE body is:");
    if (!runtime::switches::flag("ZRVCSD_DUMP_REPO_COMMANDS")) {
        EXPECT_TRUE(dumped.empty());
        return;
    }
    ASSERT_EQ(dumped.size(), 1u);
    // One record, one line: the body's line ends escaped, the closing one dropped.
    EXPECT_EQ(dumped[0], "ARQ_UPDATE body is:\\x0A3 1 name=pkg\\x0AProxyPassword = ***\\x0D\\x0Asize=3");
}

TEST(A2sAgentCommands, LostWithTheConnectionReportsFalse)
{
    std::vector<std::string> outcomes;
    const auto record = [&](const char* what) {
        return done_t(
            [&outcomes, what](bool ok, delivery_t) { outcomes.push_back(what + std::string(ok ? " ok" : " lost")); });
    };
    agent_stack_t s("3 62 AGENT");
    s.client->send(commands::save_config(13, sample_config(), record("save")));
    s.client->send(commands::begin("a", "b", 1, "d", 2, 3, record("begin")));  // queued behind SAVECONFIG
    s.client->send(commands::update_download("pkg", 1, 0, {'x'}, std::make_shared<int>(1), record("download")));
    s.run();
    s.lower->disconnected();
    s.run();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"begin lost", "download lost", "save lost"}));
}

TEST(A2sAgentCommands, AppControlEventBuiltWithoutTheVersionTestIsLong)
{
    const auto command = appctl_command(2);
    command->proto_major_ = 3;
    command->proto_minor_ = 50;
    std::string text;
    command->build_cmd().copy_to(text);
    EXPECT_EQ(text, appctl_head + "2" + appctl_files + " 7 8\r\n");
    EXPECT_EQ(command->refusal_name(), "NOAPPCTLBLOCK");
    EXPECT_FALSE(command->is_supported(version_t(3, 49)));
    EXPECT_TRUE(command->is_supported(version_t(3, 59)));
    text.clear();
    command->build_cmd().copy_to(text);
    EXPECT_EQ(text, appctl_head + "2" + appctl_files + "\r\n");
}

TEST(A2sAgentCommands, RefusalWordsChosenByValue)
{
    struct row_t {
        uint32_t value;
        const char* virus;
        const char* appctl;
    };
    const row_t rows[] = {
        {0, "NOINFECTION", "NOAPPCTLSTAT"},           {1, "NOINFECTION", "NOAPPCTLSTAT"},
        {2, "NOINFECTION", "NOAPPCTLBLOCK"},          {3, "NOINFECTION", "NOAPPCTLBLOCK"},
        {4, "NOINFECTION", "NOAPPCTLSTAT"},           {5, "NOINFECTION", "NOAPPCTLBLOCK"},
        {6, "NOINFECTION", "NOAPPCTLSTAT"},           {7, "NOINFECTION", "NOAPPCTLBLOCK"},
        {8, "NOINFECTION", "NOAPPCTLSTAT"},           {9, "NOINFECTION", "NOAPPCTLBLOCK"},
        {0x20, "NOSCANERROR", "NOAPPCTLSTAT"},        {0x1000, "NOINFECTION", "NOAPPCTLSTAT"},
        {0x2000, "NOSCANERROR", "NOAPPCTLSTAT"},      {0x10000000, "NOSCANERROR", "NOAPPCTLSTAT"},
        {0x80000000u, "NOSCANERROR", "NOAPPCTLSTAT"}, {0x0918001Fu, "NOINFECTION", "NOAPPCTLSTAT"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_STREQ(commands::virus_refusal(row.value), row.virus);
        EXPECT_STREQ(commands::appcontrol_refusal(row.value), row.appctl);
    }
}

TEST(A2sAgentCommands, TimeSyncRequest)
{
    agent_stack_t s("2 18 AGENT");
    const int64_t from = runtime::timestamp_t::now().value;
    const size_t before = s.lower->sent.size();
    s.client->request_time_sync();
    s.run();
    const int64_t to = runtime::timestamp_t::now().value;
    ASSERT_EQ(s.lower->sent.size(), before + 1);
    const std::string line = s.sent().back();
    ASSERT_EQ(line.rfind("GETTIME ", 0), 0u) << line;
    const int64_t ticks = std::stoll(line.substr(8));
    EXPECT_GE(ticks, from);
    EXPECT_LE(ticks, to);
}

TEST(A2sAgentCommands, SecurityIdentifierText)
{
    EXPECT_EQ((commands::security_id_t{1, 5, {32, 544}}.to_text()), "S-1-5-32-544");
    EXPECT_EQ((commands::security_id_t{1, 0, {}}.to_text()), "S-1-0");
    EXPECT_EQ((commands::security_id_t{1, 0x123456789ABCull, {7}}.to_text()), "S-1-0x123456789ABC-7");
}
