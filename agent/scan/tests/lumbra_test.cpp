// The scanning-service client against the test scanning service (automatic
// scans over real files and its WAL-mode threats database, or the manual mode
// for link states and faults), with a fake daemon link on the test clock.

#include "agent/scan/lumbra.hpp"
#include "agent/scan/threat_actions.hpp"

#include "frame/app/error_mapping.hpp"
#include "kernel_hold.hpp"
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using qe::scan::qe_lumbra_t;
using server_t = lm::ServerMessage;
using client_t = lm::ClientMessage;

struct recording_request_t : qe_lumbra_t::delegate_t {
    recording_request_t(std::string name, std::vector<std::string>& events) : name(std::move(name)), events(events) {}
    void on_connection_error(const boost::system::error_code& error) override
    {
        events.push_back(name + " connection error " + std::to_string(error.value()));
    }
    void on_scan_finished(const boost::system::error_code& error) override
    {
        events.push_back(name + " finished " + std::to_string(error.value()));
    }
    void on_scan_progress(const lm::ScanProgress& progress) override
    {
        events.push_back(name + " progress " + std::to_string(progress.files_scanned()));
    }
    void on_scan_report(const zv::ScanReport& report) override { events.push_back(name + " report " + base(report)); }
    void on_scan_error_report(const zv::ScanReport& report) override
    {
        events.push_back(name + " error report " + base(report));
    }
    void on_threat_processed(std::exception_ptr error, zv::ThreatOp op, const zv::ScanReport& report) override
    {
        events.push_back(name + " threat " + base(report) + " " + zv::ThreatOp_Name(op) + (error ? " failed" : ""));
    }
    static std::string base(const zv::ScanReport& report)
    {
        return std::filesystem::path(report.object()).filename().string();
    }
    std::string name;
    std::vector<std::string>& events;
};

struct client_harness_t : scan_services_fixture_t {
    explicit client_harness_t(std::vector<std::string> peer_options = {})
        : scan_services_fixture_t(std::move(peer_options))
    {
    }

    std::string put(const std::string& name, const std::string& content)
    {
        std::filesystem::create_directories(std::filesystem::path(files / name).parent_path());
        put_file(files / name, content);
        return files / name;
    }
    recording_request_t& delegate(const std::string& name)
    {
        delegates.push_back(std::make_unique<recording_request_t>(name, events));
        return *delegates.back();
    }
    qe_lumbra_t::request_handle_t scan(const std::string& name, const std::string& path, bool flags,
                                       const lm::ActionSet& actions = {})
    {
        return lumbra->scan(&delegate(name), request_of(path), flags, flags, flags, actions, flags);
    }
    bool has(const std::string& event) const { return std::count(events.begin(), events.end(), event) > 0; }
    bool wait_event(const std::string& event) { return run_until([&] { return has(event); }); }

    std::vector<std::string> events;
    std::vector<std::unique_ptr<recording_request_t>> delegates;
};

lm::ActionSet cure_or_delete()
{
    lm::ActionSet actions;
    actions.set_on_known_virus(zv::FILE_ACTION_CURE);
    actions.set_on_incurable(zv::FILE_ACTION_DELETE);
    return actions;
}

}  // namespace

// Requests submitted while the service is out of reach wait; failed attempts
// are logged and retried after the back-off; once the link and the threats
// database are up, the requests start in submission order and end.
TEST(lumbra, waiting_requests_start_in_submission_order_once_the_service_is_ready)
{
    client_harness_t h;
    h.put("one/clean", "data");
    h.put("two/clean", "data");
    h.owner.daemon.answer_error = zv::make_error_code(zv::EC_NOT_READY);
    h.scan("A", h.files / "one", true);
    h.scan("B", h.files / "two", true);
    ASSERT_TRUE(h.run_until([&] { return !h.lines_with("Cannot connect to Lumbra: ").empty(); }));
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 1);
    EXPECT_EQ(h.lines_with("Error: Cannot connect to Lumbra: ")[0],
              "Error: Cannot connect to Lumbra: " + zv::make_error_code(zv::EC_NOT_READY).message());
    EXPECT_FALSE(h.lumbra->linked());

    h.owner.daemon.answer_error = {};
    h.pass(200ms);
    ASSERT_TRUE(h.wait_event("B finished 0"));
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 2);
    const auto starts = h.peer.received_with(client_t::START_SCAN_REQUEST);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].scan_request().included_path(0), h.files / "one");
    EXPECT_EQ(starts[1].scan_request().included_path(0), h.files / "two");
    EXPECT_TRUE(h.has("A finished 0"));
    EXPECT_TRUE(h.has("A report clean"));
    EXPECT_TRUE(h.has("A progress 1"));
    EXPECT_EQ(h.lumbra->request_count(), 0u);
    EXPECT_EQ(h.lines_with("Debug: Got threats database path: " + h.peer.db_path()).size(), 1u);
}

// Every threat report gets an operation, also for a request that asked for no
// reports; the answers reach the requests that asked for them; every
// notified event becomes a record read from the service's database.
TEST(lumbra, threats_get_operations_and_become_records)
{
    client_harness_t h({"--wal"});
    h.put("virus", "ZARVO-TEST-VIRUS");
    h.put("adware", "ZARVO-TEST-ADWARE");
    h.put("clean", "x");
    std::vector<qe_threat_t> threats;
    h.lumbra->threat_signal.connect([&](const qe_threat_t& t) { threats.push_back(t); });
    int infos = 0;
    h.lumbra->scan_info_signal.connect([&](const lm::ScanInfo&) { ++infos; });
    h.scan("quiet", h.files.path(), false, cure_or_delete());
    ASSERT_TRUE(h.wait_event("quiet finished 0"));
    EXPECT_EQ(h.events, std::vector<std::string>{"quiet finished 0"});
    auto ops = h.peer.received_with(client_t::THREAT_OP_REQUEST);
    ASSERT_TRUE(h.run_until([&] {
        ops = h.peer.received_with(client_t::THREAT_OP_REQUEST);
        return ops.size() == 2;
    }));
    // Files in name order: adware (default actions: report), then the known virus.
    EXPECT_EQ(ops[0].op(), zv::THREAT_OP_REPORT);
    EXPECT_EQ(ops[1].op(), zv::THREAT_OP_CURE_OR_DELETE);
    EXPECT_GE(infos, 3);  // a block with each threat's report, then the result

    h.events.clear();
    h.scan("loud", h.files.path(), true, cure_or_delete());
    ASSERT_TRUE(h.wait_event("loud threat virus THREAT_OP_DELETE")) << ::testing::PrintToString(h.events);
    ASSERT_TRUE(h.wait_event("loud threat adware THREAT_OP_REPORT"));
    ASSERT_TRUE(h.wait_event("loud finished 0"));
    EXPECT_TRUE(h.has("loud report clean"));

    // Two detections per scan and one deletion per known virus.
    ASSERT_TRUE(h.run_until([&] { return threats.size() == 6; }));
    const auto deleted = std::find_if(threats.begin(), threats.end(), [](const qe_threat_t& t) {
        return t.history.size() == 2 && t.history[1].event == zv::FileEvent::DELETE;
    });
    ASSERT_NE(deleted, threats.end());
    EXPECT_EQ(deleted->history[0].event, zv::FileEvent::DETECT);
    ASSERT_TRUE(deleted->history[0].scanreport);
    EXPECT_EQ(deleted->history[0].scanreport->virus(0).name(), "Zarvo.Test.Virus");
    EXPECT_EQ(deleted->owner_uid, ::getuid());
    EXPECT_EQ(deleted->sha1->size(), 20u);
}

// The operation for a threat report: the most severe virus chooses the
// actions, the pair an operation, an archive or mail file forbids curing.
TEST(lumbra, threat_operations_follow_the_action_table_and_the_container_rule)
{
    auto report = [](std::vector<zv::VirusType> own, std::vector<zv::VirusType> nested = {},
                     std::optional<zv::ArchiveType> archive = std::nullopt) {
        zv::ScanReport r;
        r.set_object("/o");
        for (auto type : own) {
            auto* v = r.add_virus();
            v->set_type(type);
            v->set_name("own" + std::to_string(r.virus_size()));
        }
        auto* item = r.add_item();
        item->set_object("/o/i");
        for (auto type : nested) {
            auto* v = item->add_item()->add_virus();
            v->set_type(type);
            v->set_name("nested");
        }
        if (archive) {
            r.mutable_archive()->set_type(*archive);
            r.mutable_archive()->set_name("a");
        }
        return r;
    };
    lm::ActionSet all_cure = cure_or_delete();
    all_cure.set_on_adware(zv::FILE_ACTION_CURE);
    all_cure.set_on_jokes(zv::FILE_ACTION_QUARANTINE);
    all_cure.set_on_suspicious(zv::FILE_ACTION_IGNORE);
    lm::ActionSet quarantine;
    quarantine.set_on_known_virus(zv::FILE_ACTION_CURE);
    quarantine.set_on_incurable(zv::FILE_ACTION_QUARANTINE);
    struct case_t {
        const char* name;
        zv::ScanReport report;
        lm::ActionSet actions;
        zv::ThreatOp op;
    };
    const case_t cases[] = {
        {"known virus, cure or delete", report({zv::KV_KNOWN_VIRUS}), all_cure, zv::THREAT_OP_CURE_OR_DELETE},
        {"modification, cure or quarantine", report({zv::KV_VIRUS_MODIFICATION}), quarantine,
         zv::THREAT_OP_CURE_OR_QUARANTINE},
        {"known virus in an archive", report({zv::KV_KNOWN_VIRUS}, {}, zv::KV_ARCHIVE), all_cure,
         zv::THREAT_OP_QUARANTINE},
        {"known virus in a mail file", report({zv::KV_KNOWN_VIRUS}, {}, zv::KV_MAIL), quarantine,
         zv::THREAT_OP_QUARANTINE},
        {"known virus in a container", report({zv::KV_KNOWN_VIRUS}, {}, zv::KV_CONTAINER), all_cure,
         zv::THREAT_OP_CURE_OR_DELETE},
        {"adware cured", report({zv::KV_ADWARE}), all_cure, zv::THREAT_OP_CURE},
        {"adware in an archive", report({zv::KV_ADWARE}, {}, zv::KV_ARCHIVE), all_cure, zv::THREAT_OP_REPORT},
        {"unknown ranks below a joke", report({zv::KV_UNKNOWN_VIRUS, zv::KV_JOKE}), all_cure,
         zv::THREAT_OP_QUARANTINE},
        {"unknown alone", report({zv::KV_UNKNOWN_VIRUS}), all_cure, zv::THREAT_OP_IGNORE},
        {"nested virus outranks", report({zv::KV_JOKE}, {zv::KV_KNOWN_VIRUS}), all_cure,
         zv::THREAT_OP_CURE_OR_DELETE},
        {"nested equal does not", report({zv::KV_ADWARE}, {zv::KV_ADWARE}, zv::KV_ARCHIVE), all_cure,
         zv::THREAT_OP_REPORT},
        {"default actions report", report({zv::KV_HACKTOOL, zv::KV_RISKWARE, zv::KV_DIALER}), {},
         zv::THREAT_OP_REPORT},
        {"delete in an archive", report({zv::KV_DIALER}, {}, zv::KV_ARCHIVE),
         [] {
             lm::ActionSet a;
             a.set_on_dialers(zv::FILE_ACTION_DELETE);
             return a;
         }(),
         zv::THREAT_OP_QUARANTINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qe::scan::threat_op_for_report(c.report, c.actions), c.op);
    }
    const auto twice = report({zv::KV_KNOWN_VIRUS, zv::KV_KNOWN_VIRUS});
    const auto* first = qe::scan::find_most_severe_virus(twice);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "own1");
    const auto no_virus = report({});
    try {
        qe::scan::threat_op_for_report(no_virus, all_cure);
        FAIL() << "no threat accepted";
    } catch (const cf_exception_t& e) {
        EXPECT_EQ(std::string(e.what()), "No threat found in a threat report");
        EXPECT_EQ(e.code, zv::make_error_code(zv::EC_PROTOCOL_VIOLATION));
    }
}

// Reports without threat go by the request's flags: one with an error only in
// a nested item is an error report when errors are asked for.
TEST(lumbra, reports_without_threat_follow_the_request_flags)
{
    client_harness_t h({"--manual"});
    auto& both = h.delegate("both");
    auto& clean_only = h.delegate("clean");
    h.lumbra->scan(&both, request_of("/a"), true, true, false, {}, false);
    h.lumbra->scan(&clean_only, request_of("/b"), true, false, false, {}, false);
    // The peer answers on the connection it has taken: its subscription
    // request shows it has.
    ASSERT_TRUE(h.run_until(
        [&] { return h.lumbra->linked() && !h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).empty(); }));
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::START_SCAN_REQUEST).size() == 2; }));
    server_t info;
    info.set_tag(server_t::SCAN_INFO_NOTIFICATION);
    for (unsigned serial : {1u, 2u}) {
        server_t started;
        started.set_tag(server_t::START_SCAN_RESPONSE);
        started.set_serial(serial);
        started.set_task_id(serial);
        h.peer.send(started);
        auto* i = info.add_info();
        i->set_task_id(serial);
        i->set_state(lm::SCAN_STATE_RUNNING);
        auto* report = i->add_report()->mutable_scanreport();
        report->set_object("/nested-error");
        report->add_item()->add_item()->set_error(zv::KV_READ_ERROR);
        report->mutable_item(0)->set_object("i");
        report->mutable_item(0)->mutable_item(0)->set_object("j");
        i->add_report()->mutable_scanreport()->set_object("/fine");
    }
    h.peer.send(info);
    ASSERT_TRUE(h.run_until([&] { return h.events.size() == 4; }));
    EXPECT_EQ(h.events, (std::vector<std::string>{"both error report nested-error", "both report fine",
                                                   "clean report nested-error", "clean report fine"}));

    // A threat report that names no virus breaks the service's contract: the link fails.
    server_t bad;
    bad.set_tag(server_t::SCAN_INFO_NOTIFICATION);
    auto* i = bad.add_info();
    i->set_task_id(1);
    i->set_state(lm::SCAN_STATE_RUNNING);
    auto* threat = i->add_report();
    threat->set_threat_id(5);
    threat->mutable_scanreport()->set_object("/no-virus");
    h.peer.send(bad);
    ASSERT_TRUE(h.wait_event("clean connection error 6"));
    EXPECT_TRUE(h.has("both connection error 6"));
    EXPECT_EQ(h.lines_with("Error: [Lumbra connection] Cannot process message SCAN_INFO_NOTIFICATION: "
                           "No threat found in a threat report")
                  .size(),
              1u);
    EXPECT_TRUE(h.peer.received_with(client_t::THREAT_OP_REQUEST).empty());
}

// Link states: a request while Linked waits without a second connection; a
// lost link fails waiting and running requests in list order and nothing
// follows; a threats database that does not open, and a lookup that fails,
// reset the link with EC_IO_ERROR.
TEST(lumbra, link_losses_fail_every_request_once)
{
    client_harness_t h({"--manual"});
    h.scan("A", "/a", true);
    ASSERT_TRUE(h.run_until([&] { return h.lumbra->linked() && h.peer.received.size() >= 2; }));
    h.scan("B", "/b", true);
    h.run_until([] { return false; }, 50ms);
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 1);
    EXPECT_TRUE(h.peer.received_with(client_t::START_SCAN_REQUEST).empty());
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::START_SCAN_REQUEST).size() == 2; }));
    server_t started;
    started.set_tag(server_t::START_SCAN_RESPONSE);
    started.set_serial(1);
    started.set_task_id(9);
    h.peer.send(started);
    h.run_until([] { return false; }, 100ms);
    h.peer.close_client();
    ASSERT_TRUE(h.run_until([&] { return h.events.size() == 2; }));
    EXPECT_EQ(h.events, (std::vector<std::string>{"A connection error 6", "B connection error 6"}));
    EXPECT_EQ(h.lines_with("Error: Lumbra connection: ").size(), 1u);
    EXPECT_EQ(h.lumbra->request_count(), 0u);

    // The next attempt waits for the back-off, then links again.
    h.pass(200ms);
    ASSERT_TRUE(h.run_until([&] { return h.lumbra->linked() && h.owner.daemon.lumbra_requests == 2; }));
    h.scan("C", "/c", true);
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).size() == 2; }));
    h.peer.send(h.subscribed(h.files / "no/threats.db"));
    ASSERT_TRUE(h.wait_event("C connection error 22"));
    EXPECT_EQ(h.lines_with("Error: Cannot open Lumbra threats database at " + h.files / "no/threats.db" +
                           ": Cannot open database connection: unable to open database file")
                  .size(),
              1u);
    ASSERT_TRUE(h.run_until([&] { return h.peer.closed == 2; }));

    h.pass(1s);
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).size() == 3; }));
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return h.lumbra->ready(); }));
    h.scan("D", "/d", true);
    server_t notification;
    notification.set_tag(server_t::THREATS_NOTIFICATION);
    notification.set_history_id(999);
    h.peer.send(notification);
    ASSERT_TRUE(h.wait_event("D connection error 22"));
    EXPECT_EQ(h.lines_with("Error: Cannot fetch threat by history id 999 from Lumbra threats database: "
                           "No threat found by id 999")
                  .size(),
              1u);
    ASSERT_TRUE(h.run_until([&] { return h.peer.closed == 3; }));
    EXPECT_FALSE(h.has("A finished 0") || h.has("B finished 0"));
}

// The client is Ready once its reader has opened the database, not before:
// while the open waits in the kernel the request waits and the client goes on
// with its link; and it is destroyed without waiting for a stuck open.
TEST(lumbra, requests_wait_for_the_threats_database_to_open)
{
    kernel_hold_t held(&qe_lumbra_threats_db_t::set_before_open_for_tests);
    client_harness_t h({"--manual"});
    h.scan("A", "/a", true);
    ASSERT_TRUE(h.run_until([&] { return !h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).empty(); }));
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return !h.lines_with("Got threats database path: ").empty(); }));
    h.run_until([] { return false; }, 100ms);
    EXPECT_TRUE(h.lumbra->linked());
    EXPECT_FALSE(h.lumbra->ready());
    EXPECT_TRUE(h.peer.received_with(client_t::START_SCAN_REQUEST).empty());
    held.release();
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::START_SCAN_REQUEST).size() == 1; }));
    EXPECT_TRUE(h.lumbra->ready());

    // The next link's open never comes back.
    h.peer.close_client();
    ASSERT_TRUE(h.wait_event("A connection error 6"));
    h.pass(200ms);
    ASSERT_TRUE(h.run_until([&] { return h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).size() == 2; }));
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return h.lines_with("Got threats database path: ").size() == 2; }));
    EXPECT_FALSE(h.lumbra->ready());
    EXPECT_TRUE(held.returns_while_held([&] { h.lumbra.reset(); })) << "the client waited for the stuck open";
}

// Cancelling: a waiting request ends with EC_CANCELED after the current
// handler, never inside the call; a running one is interrupted and ends as the
// service reports; a cancel after the end does nothing.
TEST(lumbra, cancelling_waiting_and_running_requests)
{
    client_harness_t h({"--delay", "0.3"});
    h.owner.daemon.answer_path.reset();  // the daemon does not answer yet
    const auto waiting = h.scan("W", "/w", false);
    h.lumbra->cancel_request(waiting);
    EXPECT_TRUE(h.events.empty());
    ASSERT_TRUE(h.wait_event("W finished 5"));
    EXPECT_EQ(h.lumbra->request_count(), 0u);

    h.owner.daemon.answer_path = h.peer.socket_path();
    h.owner.daemon.waiting({}, h.peer.socket_path());
    h.put("one", "x");
    h.put("two", "x");
    h.put("three", "x");
    ASSERT_TRUE(h.run_until([&] { return h.lumbra->ready(); }));
    const auto running = h.scan("R", h.files.path(), true);
    ASSERT_TRUE(h.wait_event("R progress 1"));
    h.lumbra->cancel_request(running);
    ASSERT_TRUE(h.wait_event("R finished 0"));
    EXPECT_EQ(h.peer.received_with(client_t::INTERRUPT_SCAN_REQUEST).size(), 1u);
    h.lumbra->cancel_request(running);
    h.lumbra->cancel_request(12345);
    h.run_until([] { return false; }, 100ms);
    EXPECT_EQ(std::count_if(h.events.begin(), h.events.end(), [](const std::string& e) { return e.find("finished") != std::string::npos; }), 2);
}

// Configuration passes: the first connects nothing, a later one without a link
// schedules an attempt, one with a link only refreshes the debug switch.
TEST(lumbra, configuration_passes)
{
    client_harness_t h({"--manual"});
    h.lumbra->reconfigure(true);
    h.pass(1s);
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 0);
    h.lumbra->reconfigure(false);
    ASSERT_TRUE(h.run_until([&] { return h.lumbra->linked(); }));
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 1);
    h.owner.debug = true;
    h.lumbra->reconfigure(false);
    h.scan("A", "/a", false);
    ASSERT_TRUE(h.run_until([&] { return !h.peer.received_with(client_t::SUBSCRIBE_TO_THREATS).empty(); }));
    h.peer.send(h.subscribed(h.peer.db_path()));
    ASSERT_TRUE(h.run_until([&] { return !h.peer.received_with(client_t::START_SCAN_REQUEST).empty(); }));
    h.pass(1s);
    EXPECT_EQ(h.owner.daemon.lumbra_requests, 1);
    EXPECT_EQ(h.lines_with("Debug: [Lumbra connection] sending tag: START_SCAN_REQUEST").size(), 1u);
}
