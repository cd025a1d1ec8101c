// The statistics manager over recording links: what reaches the connector,
// the queue and the discovery reply for what the components report, with the
// collectors' timers on the test clock.

#include "agent/scan/stat_manager.hpp"

#include "agent/base/utils.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"
#include "schemas/generic_appinfo.pb.h"
#include "schemas/kv_appinfo.pb.h"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_appstat.pb.h"
#include "schemas/root_appinfo.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every call of the links as one line, in call order; each further link is a
// member object of its own.
struct fake_links_t : qe::stat::owner_link_t {
    explicit fake_links_t(boost::asio::io_context& io) : io(io) {}

    boost::asio::io_context& get_io_context() override { return io; }
    qe::stat::server_link_t& get_server_connection() override { return server; }
    qe::stat::queue_link_t& get_msg_queue() override { return queue; }
    bool base_code(zv::Application app, unsigned& code) override { return lookup(base, app, code); }
    const qe::stat::component_codes_link_t& installed_codes() override { return codes_link; }
    void set_installed(const std::vector<uint8_t>& codes) override
    {
        record("codes " + std::to_string(codes.size()) + (codes.empty() ? "" : " last " + std::to_string(codes.back())));
    }
    std::string get_stat_interval() override { return interval; }
    bool is_mesh_slave() override { return mesh_slave; }

    struct server_t final : qe::stat::server_link_t {
        explicit server_t(fake_links_t& links) : f(links) {}
        void send_installed(const std::string& text) override { f.record("INSTALLED " + text); }
        void send_modules(const std::string& text) override { f.record("MODULES " + text.substr(0, text.find(' '))); }
        void send_virus_bases(const std::string& text) override
        {
            f.record("VIRUSBASES " + text.substr(0, text.find(' ')));
        }
        void send_base_status(const std::string& text) override { f.record("BASESTATUS " + text); }
        void send_agent_status(const std::string& text) override { f.record("AGENTSTATUS " + text); }
        void send_c_start(uint32_t pid, zv::Application app, const std::string& user, const std::string& extra) override
        {
            f.record("CSTART " + std::to_string(pid) + " " + std::to_string(int(app)) + " " + user + " [" + extra +
                     "]");
        }
        void send_c_end(uint64_t pid) override { f.record("CEND " + std::to_string(pid)); }
        fake_links_t& f;
    };

    struct queue_t final : qe::stat::queue_link_t {
        explicit queue_t(fake_links_t& links) : f(links) {}
        void add_begin_cmd(const begin_report_t& r) override
        {
            f.record("BEGIN " + f.run(r.run_id) + " " + std::to_string(r.code) + " " + r.user + " " +
                     std::to_string(r.engine_version) + " " + std::to_string(r.records));
        }
        void add_end_cmd(const end_report_t& r) override
        {
            f.record("END " + f.run(r.run_id) + " " + std::to_string(r.code) + " " + std::to_string(r.exit_code));
        }
        void add_statistics_cmd(const statistics_report_t& r) override
        {
            const auto blank = r.counters.find(' ');
            f.record("STATISTICS " + f.run(r.counters.substr(0, blank)) + r.counters.substr(blank));
        }
        void add_virus_cmd(const virus_report_t& r) override
        {
            f.record("VIRUS " + f.run(r.run_id) + " " + std::to_string(r.code) + " " + std::to_string(r.type_code) +
                     " " + std::to_string(r.flags) + " [" + r.name + "] " + r.path + " [" + r.owner + "] [" + r.user +
                     "] [" + r.sha1 + "] [" + r.sha256 + "]");
        }
        fake_links_t& f;
    };

    struct codes_t final : qe::stat::component_codes_link_t {
        explicit codes_t(fake_links_t& links) : f(links) {}
        bool get_component_code(zv::Application app, unsigned& code) const override
        {
            return lookup(f.current, app, code);
        }
        fake_links_t& f;
    };

    static bool lookup(const std::map<int, unsigned>& table, zv::Application app, unsigned& code)
    {
        const auto it = table.find(int(app));
        if (it == table.end())
            return false;
        code = it->second;
        return true;
    }
    // Run ids as "r1", "r2", ... in order of first use.
    std::string run(const std::string& id)
    {
        auto [it, added] = runs.emplace(id, "r" + std::to_string(runs.size() + 1));
        return it->second;
    }
    void record(std::string line) { calls.push_back(std::move(line)); }
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    boost::asio::io_context& io;
    std::map<int, unsigned> base{{100, 1100}, {400, 1400}};
    std::map<int, unsigned> current{{1, 201}, {3, 203}, {400, 207}};
    std::string interval;
    bool mesh_slave = false;
    std::map<std::string, std::string> runs;
    std::vector<std::string> calls;
    server_t server{*this};
    queue_t queue{*this};
    codes_t codes_link{*this};
};

using infos_t = google::protobuf::RepeatedPtrField<zv::AppInfo>;

zv::AppInfo component(int app, int pid, bool with_user = true)
{
    zv::AppInfo info;
    info.set_app(zv::Application(app));
    info.set_pid(pid);
    if (with_user) {
        info.MutableExtension(zv::generic_info)->set_uid(::getuid());
        info.MutableExtension(zv::generic_info)->set_exe_path("/bin/x");
    }
    return info;
}

zv::AppInfo engine(const std::string& fingerprint, const std::string& base_name)
{
    auto info = component(2, 50, false);
    auto& kv = *info.MutableExtension(zv::kv_info);
    kv.set_core_fingerprint(fingerprint);
    kv.set_core_engine_version("7.12");
    auto& base = *kv.add_virus_base();
    base.set_path("/bases/" + base_name);
    base.set_virus_records(1000);
    base.set_version(4);
    base.set_timestamp(0);
    base.set_md5(std::string(16, '\0'));
    base.set_load_result(zv::EC_OK);
    return info;
}

zv::AppInfo installed_list()
{
    zv::AppInfo info;
    info.set_app(zv::Application(1));
    info.set_pid(1);
    auto& root = *info.MutableExtension(zv::root_info);
    root.set_config_mode(zv::ConfigMode(1));
    auto& lumbra = *root.add_installed_app();
    lumbra.set_app(zv::Application(3));
    lumbra.set_exe_path("/opt/lumbra");
    lumbra.set_install_time(0);
    lumbra.set_ini_section("s");
    lumbra.set_version("11.1");
    lumbra.set_exe_size(1);
    lumbra.set_exe_owner("root");
    lumbra.set_modification_time(0);
    return info;
}

infos_t list_of(std::initializer_list<zv::AppInfo> entries)
{
    infos_t out;
    for (const auto& entry : entries)
        *out.Add() = entry;
    return out;
}

// A threat found by `app`:`pid` with one virus and the given remote user.
qe_threat_t threat_of(int app, int pid, std::optional<std::string> remote_user = std::nullopt)
{
    qe_threat_t threat;
    threat.moment = 1700000000;
    threat.remote_user = std::move(remote_user);
    qe_threat_t::history_entry_t entry;
    entry.origin = zv::Application(app);
    entry.origin_pid = uint32_t(pid);
    zv::ScanReport report;
    report.set_object("/tmp/eicar");
    auto& virus = *report.add_virus();
    virus.set_type(zv::VirusType(1));
    virus.set_name("EICAR");
    entry.scanreport = report;
    threat.history.push_back(entry);
    return threat;
}

struct manager_fixture_t {
    manager_fixture_t()
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
    }
    void pass(std::chrono::nanoseconds d)
    {
        clock.advance(d);
        network::timers::run_until(io, [] { return false; }, 20ms);
    }

    std::vector<std::string> component_lines() const { return lines_from("Debug: Component "); }
    std::vector<std::string> lines_from(const std::string& start) const
    {
        std::vector<std::string> out;
        for (const auto& line : sink->lines)
            if (line.rfind(start, 0) == 0)
                out.push_back(line);
        return out;
    }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    network::timers::manual_time clock;
    boost::asio::io_context io;
    fake_links_t links{io};
    qe::stat::manager_t manager{links};
    const std::string me = qe::utils::get_user_name(::getuid());
};

TEST(stat_manager, nothing_is_sent_before_the_first_connection)
{
    manager_fixture_t f;
    f.manager.reconfigure(true);
    f.manager.on_app_infos(list_of({installed_list(), component(100, 7), component(400, 8)}));
    EXPECT_TRUE(f.links.take().empty());

    f.manager.on_connected();
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"codes 8 last 207", "INSTALLED 203 19700101000000000 local "
                                                        "/opt/lumbra 207 19700101000000000 local /opt/lumbra",
                                                        "MODULES lumbra", "CSTART 7 100 " + f.me + " []",
                                                        "CSTART 8 400 " + f.me + " []"}));
    EXPECT_EQ(f.component_lines(), std::vector<std::string>({"Debug: Component started: APP_EBBRIN:7:" + f.me,
                                                             "Debug: Component started: APP_QESKAN:8:" + f.me}));

    // The engine becomes known: VIRUSBASES and the rest, then a run for each.
    f.manager.on_app_infos(list_of({engine("F1", "a.db")}));
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"VIRUSBASES a.db", "BASESTATUS 16843009 %Z",
                                                        "AGENTSTATUS SUJ", "BEGIN r1 1100 " + f.me + " 702 1000",
                                                        "BEGIN r2 1400 " + f.me + " 702 1000"}));
}

TEST(stat_manager, an_engine_change_while_connected_restarts_every_run)
{
    manager_fixture_t f;
    f.manager.reconfigure(true);
    f.manager.on_connected();
    f.manager.on_app_infos(list_of({engine("F1", "a.db"), component(100, 7), component(400, 8)}));
    f.links.take();

    f.manager.on_app_infos(list_of({engine("F2", "b.db")}));
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"VIRUSBASES b.db", "BASESTATUS 16843009 %Z",
                                                        "AGENTSTATUS SUJ", "END r1 1100 0", "END r2 1400 0",
                                                        "BEGIN r1 1100 " + f.me + " 702 1000",
                                                        "BEGIN r2 1400 " + f.me + " 702 1000"}));

    // A lost connection suspends the reports; the next one announces the
    // running components again, under the same runs.
    f.manager.on_disconnected();
    auto stopped = component(400, 8);
    stopped.set_exit_time(1000);
    stopped.set_exit_code(zv::ErrorCode(3));
    f.manager.on_app_infos(list_of({stopped}));
    f.pass(5s);
    EXPECT_TRUE(f.links.take().empty());
    f.manager.on_connected();
    f.pass(5s);
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"codes 0", "INSTALLED ", "MODULES ",
                                                        "CSTART 7 100 " + f.me + " []",
                                                        "BEGIN r1 1100 " + f.me + " 702 1000", "END r2 1400 3",
                                                        "CEND 8"}));
}

TEST(stat_manager, events_of_applications_without_a_code_are_dropped)
{
    manager_fixture_t f;
    f.links.base.erase(100);
    f.manager.reconfigure(true);
    f.manager.on_connected();
    f.manager.on_app_infos(list_of({engine("F1", "a.db"), component(100, 7)}));
    f.manager.on_threat(threat_of(100, 7));
    auto stopped = component(100, 7);
    stopped.set_exit_time(1000);
    stopped.set_exit_code(zv::ErrorCode(0));
    f.manager.on_app_infos(list_of({stopped}));
    f.pass(61min);
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"codes 0", "INSTALLED ", "MODULES ", "VIRUSBASES a.db", "BASESTATUS 16843009 %Z",
                                                        "AGENTSTATUS SUJ"}));
    EXPECT_TRUE(f.component_lines().empty());
}

TEST(stat_manager, viruses_scan_errors_and_statistics_of_a_run)
{
    manager_fixture_t f;
    f.links.interval = "5";
    f.manager.reconfigure(true);
    f.manager.on_connected();
    f.manager.on_app_infos(list_of({engine("F1", "a.db"), component(100, 7), component(400, 9, false)}));
    f.links.take();

    // Found by a component that is not running: no record to carry it.
    f.manager.on_threat(threat_of(100, 70));
    EXPECT_TRUE(f.links.take().empty());
    EXPECT_EQ(f.lines_from("Debug: Virus report"),
              std::vector<std::string>({"Debug: Virus report of APP_EBBRIN:70 not sent: the configuration daemon "
                                        "has reported no run of that component"}));

    // An empty user takes the run's; a remote user is kept.
    f.manager.on_threat(threat_of(100, 7));
    f.manager.on_threat(threat_of(100, 7, "U"));
    const std::string virus = "VIRUS r1 1100 1 ";
    const auto calls = f.links.take();
    ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0].substr(0, virus.size()), virus) << calls[0];
    EXPECT_NE(calls[0].find(" [EICAR] /tmp/eicar [] [" + f.me + "] [] []"), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find(" [EICAR] /tmp/eicar [] [U] [] []"), std::string::npos) << calls[1];

    // A scan error keeps its own user even when it is empty (no account for
    // the uid), although the run has one.
    lm::ScanInfo info;
    info.set_task_id(1);
    info.set_state(lm::SCAN_STATE_RUNNING);
    auto& details = *info.mutable_details();
    details.set_origin(zv::Application(100));
    details.set_origin_pid(7);
    details.set_origin_uid(54321);
    details.set_enqueue_time(0);
    auto& report = *info.add_report()->mutable_scanreport();
    report.set_object("/no/such/file");
    report.set_error(zv::ScanError(7));
    f.manager.on_scan_info(info);
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"VIRUS r1 1100 0 32 [] /no/such/file [] [] [] []"}));

    // "5": one STATISTICS per 5 minutes while something was counted; an empty
    // user is "%Z".
    f.manager.on_threat(threat_of(400, 9));
    f.links.take();
    f.pass(4min + 59s);
    EXPECT_TRUE(f.links.take().empty());
    f.pass(1s);
    const auto records = f.links.take();
    ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0], "STATISTICS r1 1100 0 2 0 0 0 0 0 0 0 0 0 0 300 " + qe::utils::quote(f.me));
    EXPECT_EQ(records[1], "STATISTICS r2 1400 0 1 0 0 0 0 0 0 0 0 0 0 300 %Z");
}

// Statistics and incidents reach both the counters and the virus reports.
TEST(stat_manager, statistics_and_incidents_are_counted_and_reported)
{
    manager_fixture_t f;
    f.links.base[2] = 1002;
    f.manager.reconfigure(true);
    f.manager.on_connected();
    f.manager.on_app_infos(list_of({engine("F1", "a.db"), component(100, 7)}));
    f.links.take();

    google::protobuf::RepeatedPtrField<zv::AppStat> stats;
    auto& lumbra = *stats.Add();
    lumbra.set_app(zv::Application(3));
    lumbra.set_pid(1);
    auto& lstat = *lumbra.MutableExtension(zv::lumbra_stat);
    lstat.mutable_clients()->set_base(0);
    auto& scan = *lstat.add_scan();
    scan.set_origin(zv::Application(100));
    scan.set_pid(7);
    scan.set_scanned_files(10);
    scan.set_cache_hit_files(0);
    scan.set_scanned_bytes(4096);
    scan.set_cured(0);
    scan.set_quarantined(0);
    scan.set_deleted(0);
    auto& kv = *stats.Add();  // the engine's own error
    kv.set_app(zv::Application(2));
    kv.set_pid(50);
    auto& error = *kv.MutableExtension(zv::kv_stat)->add_error();
    error.set_code(zv::ScanError(7));
    error.set_path("/x");
    f.manager.on_app_stats(stats);

    google::protobuf::RepeatedPtrField<zv::NetIncident> incidents;
    auto& web = *incidents.Add();
    web.set_origin(zv::Application(100));
    web.set_origin_pid(7);
    auto& report = *web.mutable_http_block()->mutable_report();
    report.set_object("o");
    auto& virus = *report.add_virus();
    virus.set_type(zv::VirusType(1));
    virus.set_name("v");
    f.manager.on_incidents(incidents);

    const auto reports = f.links.take();
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], "VIRUS r1 1002 0 32 [] /x [] [] [] []");
    EXPECT_EQ(reports[1], "VIRUS r2 1100 1 16777217 [v]  [] [" + f.me + "] [] []");  // the run's user
    f.pass(60min);
    const auto records = f.links.take();
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
    EXPECT_EQ(records[0].substr(0, 30), "STATISTICS r2 1100 10 1 0 0 0 ") << records[0];
}

TEST(stat_manager, the_statistics_period_follows_each_pass)
{
    manager_fixture_t f;
    f.manager.reconfigure(true);  // "": 60 minutes
    f.manager.on_connected();
    f.manager.on_app_infos(list_of({engine("F1", "a.db"), component(100, 7)}));
    f.links.take();
    std::time_t found = 0;
    for (const auto& [text, minutes] : {std::pair{"", 60}, std::pair{"5", 5}, std::pair{"bad", 60}}) {
        f.links.interval = text;
        f.manager.reconfigure(false);
        auto threat = threat_of(100, 7);  // a threat of its own each time: counted once each
        threat.moment += ++found;
        f.manager.on_threat(threat);
        f.links.take();
        f.pass(std::chrono::minutes(minutes) - 1s);
        EXPECT_TRUE(f.links.take().empty()) << text;
        f.pass(1s);
        const auto records = f.links.take();
        ASSERT_EQ(records.size(), 1u) << text;
        EXPECT_NE(records[0].find(" " + std::to_string(minutes * 60) + " "), std::string::npos) << records[0];
    }
}

TEST(stat_manager, the_mesh_mode_chooses_the_engine)
{
    manager_fixture_t f;
    f.links.mesh_slave = true;
    f.manager.reconfigure(true);
    f.manager.on_connected();
    f.links.take();
    f.manager.on_app_infos(list_of({engine("F1", "local.db")}));
    EXPECT_TRUE(f.links.take().empty());  // a mesh slave uses the mesh's engine, which is unknown
    f.manager.on_use_mesh(false);
    EXPECT_EQ(f.links.take(), std::vector<std::string>({"VIRUSBASES local.db", "BASESTATUS 16843009 %Z",
                                                        "AGENTSTATUS SUJ"}));
    f.links.mesh_slave = true;
    f.manager.reconfigure(false);  // only the first pass reads the mode
    EXPECT_TRUE(f.links.take().empty());
}

}  // namespace
