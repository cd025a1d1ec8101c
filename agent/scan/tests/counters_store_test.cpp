// The statistics counters store: what each kind of event adds, and what the
// report timer hands on, on the test clock.

#include "agent/scan/counters_store.hpp"

#include "network/timers/manual_time.hpp"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_appstat.pb.h"
#include "schemas/sarvel_appstat.pb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int64_t minute = 60 * int64_t(100000000);

struct recording_t : qe::stat::counters_store_t::callback_t {
    void on_statistics(zv::Application app, int32_t pid, const std::string& run_id, const std::string& user,
                       const qe::stat::counters_t& counters) override
    {
        records.push_back(std::to_string(int(app)) + ":" + std::to_string(pid) + " " + run_id + " " + user + " " +
                          counters.text());
    }
    std::vector<std::string> records;
};

struct counters_fixture_t {
    void pass(std::chrono::nanoseconds d)
    {
        clock.advance(d);
        network::timers::run_until(io, [] { return false; }, 20ms);
    }
    network::timers::manual_time clock;
    boost::asio::io_context io;
    recording_t callback;
    qe::stat::counters_store_t store{&callback, io};
};

zv::ScanReport report_with(std::vector<int> types, std::vector<std::vector<int>> nested = {})
{
    zv::ScanReport report;
    report.set_object("o");
    for (int type : types) {
        auto& virus = *report.add_virus();
        virus.set_type(zv::VirusType(type));
        virus.set_name("v");
    }
    for (const auto& item : nested)
        *report.add_item() = report_with(item);
    return report;
}

TEST(counters_store, scan_reports_count_viruses_by_kind)
{
    struct case_t {
        zv::ScanReport report;
        std::array<uint64_t, 3> expected;  // counters 1, 2, 3
    } cases[] = {
        {report_with({1}, {{4, 8}}), {2, 0, 0}},  // known virus, nested adware and hacktool
        {report_with({2, 3}, {{}, {3}}), {0, 1, 2}},
        {report_with({5, 6, 7}), {0, 0, 0}},
    };
    for (const auto& c : cases) {
        qe::stat::counters_t counters;
        qe::stat::count_scan_report()(counters, c.report);
        EXPECT_EQ(counters[1], c.expected[0]);
        EXPECT_EQ(counters[2], c.expected[1]);
        EXPECT_EQ(counters[3], c.expected[2]);
        EXPECT_EQ(counters.largest(), std::max({c.expected[0], c.expected[1], c.expected[2]}));
    }
}

TEST(counters_store, events_add_to_the_open_run_of_their_component)
{
    counters_fixture_t f;
    f.store.set_interval(minute);
    f.store.begin(zv::Application(100), 7, "run-a", "alice");
    f.store.begin(zv::Application(2), 9, "run-k", "");  // the engine: counted, never reported

    zv::AppStat lumbra;
    lumbra.set_app(zv::Application(3));
    lumbra.set_pid(1);
    auto& lstat = *lumbra.MutableExtension(zv::lumbra_stat);
    lstat.mutable_clients()->set_base(0);
    auto& scan = *lstat.add_scan();
    scan.set_origin(zv::Application(100));
    scan.set_pid(7);
    scan.set_scanned_files(10);
    scan.set_cache_hit_files(5);
    scan.set_scanned_bytes(4096);
    scan.set_cured(0);
    scan.set_quarantined(0);
    scan.set_deleted(0);
    for (auto [code, count] : {std::pair{7, 2}, std::pair{40, 3}}) {
        auto& error = *scan.add_error();
        error.set_code(zv::ScanError(code));
        error.set_count(uint64_t(count));
    }
    auto stray = scan;  // a component without an open run
    stray.set_pid(8);
    *lstat.add_scan() = stray;
    f.store.on_app_stat(lumbra);

    zv::AppStat kv;
    kv.set_app(zv::Application(2));
    kv.set_pid(9);
    auto& kstat = *kv.MutableExtension(zv::kv_stat);
    kstat.add_error();
    kstat.add_error();
    f.store.on_app_stat(kv);

    zv::AppStat sarvel;
    sarvel.set_app(zv::Application(4));
    sarvel.set_pid(2);
    auto& client = *sarvel.MutableExtension(zv::sarvel_appstat)->add_client();
    client.set_origin(zv::Application(100));
    client.set_origin_pid(7);
    client.mutable_scan()->set_scanned_files(3);
    client.mutable_scan()->set_scanned_bytes(100);
    auto& serror = *client.mutable_scan()->add_error();
    serror.set_code(zv::ScanError(26));
    serror.set_count(4);
    f.store.on_app_stat(sarvel);

    qe_threat_t threat;
    for (auto event : {zv::FileEvent::CURE, zv::FileEvent::DELETE, zv::FileEvent::QUARANTINE, zv::FileEvent::DETECT}) {
        qe_threat_t::history_entry_t entry;
        entry.origin = zv::Application(100);
        entry.origin_pid = 7;
        entry.event = event;
        if (event == zv::FileEvent::DETECT)
            entry.scanreport = report_with({2});
        threat.history.push_back(entry);
    }
    auto failed = threat.history.front();
    failed.error = zv::ErrorCode(5);
    threat.history.push_back(failed);
    f.store.on_threat(threat);

    zv::NetIncident web;
    web.set_origin(zv::Application(100));
    web.set_origin_pid(7);
    *web.mutable_http_block()->mutable_report() = report_with({3});
    f.store.on_incident(web);
    zv::NetIncident mail;
    mail.set_origin(zv::Application(100));
    mail.set_origin_pid(7);
    for (int i = 0; i < 2; ++i)
        *mail.mutable_mail_incident()->mutable_viruses()->add_scan_report() = report_with({1});
    f.store.on_incident(mail);
    zv::NetIncident blocked;  // no scan report
    blocked.set_origin(zv::Application(100));
    blocked.set_origin_pid(7);
    blocked.mutable_connection_block();
    f.store.on_incident(blocked);

    f.pass(1min);
    // files 10+5+3, known 2, modification 1, type 3 1, cured, deleted, 0,
    // quarantined, incidents 3, 0, errors 2, bytes 4096+100, 60 s.
    EXPECT_EQ(f.callback.records,
              std::vector<std::string>({"100:7 run-a alice 18 2 1 1 1 1 0 1 3 0 2 4196 60"}));
}

TEST(counters_store, each_threat_event_counts_once)
{
    counters_fixture_t f;
    f.store.set_interval(minute);
    f.store.begin(zv::Application(100), 7, "run-a", "alice");
    const auto event = [](zv::FileEvent::ThreatEvent kind, std::time_t at) {
        qe_threat_t::history_entry_t entry;
        entry.origin = zv::Application(100);
        entry.origin_pid = 7;
        entry.event = kind;
        entry.moment = at;
        if (kind == zv::FileEvent::DETECT)
            entry.scanreport = report_with({1});
        return entry;
    };
    // Found, then quarantined: the second notification repeats the detection.
    qe_threat_t threat;
    threat.moment = 1000;
    threat.sha1 = std::string(20, 'a');
    threat.history.push_back(event(zv::FileEvent::DETECT, 1000));
    f.store.on_threat(threat);
    threat.history.push_back(event(zv::FileEvent::QUARANTINE, 1001));
    f.store.on_threat(threat);
    f.store.on_threat(threat);
    // Another threat with the same detection is counted for itself.
    auto other = threat;
    other.sha1 = std::string(20, 'b');
    other.history.pop_back();
    f.store.on_threat(other);

    f.pass(1min);
    EXPECT_EQ(f.callback.records, std::vector<std::string>({"100:7 run-a alice 0 2 0 0 0 0 0 1 0 0 0 0 60"}));
    // Counted in an earlier period: still not counted again.
    f.store.on_threat(threat);
    f.pass(1min);
    EXPECT_EQ(f.callback.records.size(), 1u);
}

TEST(counters_store, an_ended_run_and_its_successor_are_one_record)
{
    counters_fixture_t f;
    f.store.set_interval(minute);
    f.store.begin(zv::Application(200), 3, "old", "u");
    f.store.begin(zv::Application(300), 4, "quiet", "u");  // all zeros: no record
    zv::NetIncident incident;
    incident.set_origin(zv::Application(200));
    incident.set_origin_pid(3);
    *incident.mutable_http_block()->mutable_report() = report_with({});
    f.store.on_incident(incident);
    f.pass(20s);
    f.store.end(zv::Application(200), 3);
    f.store.begin(zv::Application(200), 3, "new", "u");
    f.store.on_incident(incident);
    f.store.on_incident(incident);
    f.pass(40s);
    ASSERT_EQ(f.callback.records.size(), 1u);
    // The sums of both parts: 60 s of the old run and 40 s of the new one.
    EXPECT_EQ(f.callback.records[0], "200:3 new u 0 0 0 0 0 0 0 0 3 0 0 0 100");
    EXPECT_EQ(f.store.entries().size(), 2u);

    // The next period starts from zero; quiet entries stay silent.
    f.callback.records.clear();
    f.pass(1min);
    EXPECT_TRUE(f.callback.records.empty());
}

}  // namespace
