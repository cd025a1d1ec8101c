// The scanner over the real scanning-service client and the test scanning
// service: interactive refusals, what the server and the daemon hear, the
// statistics text, and the ends of failed and cancelled scans.

#include "agent/scan/scanner.hpp"

#include "frame/app/error_category.hpp"
#include "scan_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>

namespace {

using namespace std::chrono_literals;
using qe::scan::qe_scan_request_t;
using qe::scan::qe_scanner_t;

const std::string zero_stat = "1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 %Z";

struct scanner_harness_t : scan_services_fixture_t {
    explicit scanner_harness_t(std::vector<std::string> peer_options = {})
        : scan_services_fixture_t(std::move(peer_options)), scanner(qe_scanner_t::create(owner))
    {
    }
    ~scanner_harness_t() { scanner.reset(); }

    qe_scan_request_t request(const std::string& path, bool interactive)
    {
        qe_scan_request_t r;
        r.request = request_of(path);
        r.report_clean = r.report_errors = r.report_threats = r.interactive = interactive;
        return r;
    }
    qe_scanner_t::scantask_handle_t scan(const std::string& name, const std::string& path, bool interactive)
    {
        return scanner->scan(request(path, interactive), [this, name](const boost::system::error_code& error) {
            completions.push_back(name + " " + std::to_string(error.value()));
        });
    }
    std::vector<std::string> commands() const
    {
        std::vector<std::string> out;
        for (const auto& c : owner.server.commands)
            out.push_back(c.name + "|" + c.a + "|" + c.b + "|" + c.c);
        return out;
    }

    std::vector<std::string> iscan_stats() const
    {
        std::vector<std::string> out;
        for (const auto& c : owner.server.commands)
            if (c.name == "ISCANSTAT")
                out.push_back(c.b);
        return out;
    }

    // With a --manual peer: an interactive scan of `path` that the service
    // has taken as its task 1; the service's messages then go by `deliver`.
    void start_manual_scan(const std::string& path)
    {
        owner.debug = true;  // logs each message received: what `deliver` waits for
        scan("I", path, true);
        ASSERT_TRUE(run_until(
            [&] { return lumbra->linked() && !peer.received_with(lm::ClientMessage::SUBSCRIBE_TO_THREATS).empty(); }));
        peer.send(subscribed(peer.db_path()));
        ASSERT_TRUE(run_until([&] { return !peer.received_with(lm::ClientMessage::START_SCAN_REQUEST).empty(); }));
        lm::ServerMessage started;
        started.set_tag(lm::ServerMessage::START_SCAN_RESPONSE);
        started.set_serial(peer.received_with(lm::ClientMessage::START_SCAN_REQUEST)[0].serial());
        started.set_task_id(1);
        peer.send(started);
    }
    // Sends a SCAN_INFO_NOTIFICATION and waits until the client has read it.
    bool deliver(const lm::ServerMessage& message)
    {
        peer.send(message);
        ++infos_;
        return run_until([&] { return lines_with("received tag: SCAN_INFO_NOTIFICATION").size() == infos_; });
    }

    std::shared_ptr<qe_scanner_t> scanner;
    std::vector<std::string> completions;

private:
    std::size_t infos_ = 0;
};

}  // namespace

// One interactive scan at a time, and only alone; others run beside it
// silently; the daemon hears the start of scanning once and the result of the
// scan that ends last.
TEST(scanner, interactive_scans_run_alone_and_the_daemon_hears_begin_and_end)
{
    scanner_harness_t h({"--delay", "0.2"});
    for (const char* name : {"a", "b"})
        put_file(h.files / name, "x");
    h.scan("I", h.files.path(), true);
    ASSERT_EQ(h.owner.server.commands.size(), 1u);
    const auto first = h.owner.server.commands[0];
    EXPECT_EQ(first.name + first.a + first.c, "ISCANSTATESTARTED");
    // A version 4 UUID in lower-case text.
    ASSERT_EQ(first.b.size(), 36u);
    for (std::size_t i = 0; i < first.b.size(); ++i)
        EXPECT_TRUE(i == 8 || i == 13 || i == 18 || i == 23 ? first.b[i] == '-' : std::isxdigit(first.b[i]) && !std::isupper(first.b[i])) << first.b;
    EXPECT_EQ(first.b[14], '4');
    try {
        h.scan("refused", h.files.path(), true);
        FAIL() << "a second interactive scan was accepted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), zv::make_error_code(zv::EC_NOT_READY));
        EXPECT_EQ(std::string(e.what()), zv::make_error_code(zv::EC_NOT_READY).message());
    }
    ASSERT_EQ(h.owner.server.commands.size(), 2u);
    const auto busy = h.owner.server.commands[1];
    EXPECT_EQ(busy.name + busy.a + busy.c, "ISCANSTATEFAILEDbusy");
    EXPECT_NE(busy.b, first.b);
    h.scan("N", h.files / "a", false);
    EXPECT_EQ(h.owner.daemon.notifications, std::vector<std::string>{"started"});
    ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 2; }));
    // The interactive scan ends last (two files, 0.2 s apart): one result.
    EXPECT_EQ(h.completions, (std::vector<std::string>{"N 0", "I 0"}));
    EXPECT_EQ(h.owner.daemon.notifications, (std::vector<std::string>{"started", "result 0"}));
    const auto commands = h.commands();
    ASSERT_GE(commands.size(), 5u);
    // Progress after each file, the final statistics, then the state.
    EXPECT_EQ(commands[commands.size() - 1], "ISCANSTATE|DONE|" + first.b + "|");
    EXPECT_EQ(commands[commands.size() - 2].rfind("ISCANSTAT|" + first.b + "|1 2 2 2 0 ", 0), 0u)
        << commands[commands.size() - 2];
    for (std::size_t i = 2; i + 2 < commands.size(); ++i)
        EXPECT_EQ(commands[i].rfind("ISCANSTAT|" + first.b + "|1 ", 0), 0u) << commands[i];

    // An interactive request while only a silent scan runs is refused too.
    h.scan("N2", h.files.path(), false);
    EXPECT_THROW(h.scan("refused", h.files.path(), true), boost::system::system_error);
    ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 3; }));
    EXPECT_EQ(h.owner.daemon.notifications, (std::vector<std::string>{"started", "result 0", "started", "result 0"}));
}

// An interactive scan with nothing to scan reports the zero statistics; a
// refused, a cancelled and a disconnected scan report FAILED with the code's
// text, and each completion comes once; a cancel after the end does nothing.
TEST(scanner, ends_of_interactive_scans)
{
    {
        scanner_harness_t h;
        std::filesystem::create_directory(h.files / "empty");
        h.scan("E", h.files / "empty", true);
        ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
        const auto commands = h.commands();
        ASSERT_EQ(commands.size(), 3u);
        const auto id = h.owner.server.commands[0].b;
        EXPECT_EQ(commands[1], "ISCANSTAT|" + id + "|" + zero_stat + "|");
        EXPECT_EQ(commands[2], "ISCANSTATE|DONE|" + id + "|");
    }
    {
        scanner_harness_t h({"--refuse-scans", "12"});
        h.scan("R", h.files.path(), true);
        ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
        EXPECT_EQ(h.completions[0], "R 12");
        EXPECT_EQ(h.owner.server.commands.back().a, "FAILED");
        EXPECT_EQ(h.owner.server.commands.back().c, zv::make_error_code(zv::EC_PROTOCOL_VIOLATION).message());
        EXPECT_EQ(h.owner.daemon.notifications, (std::vector<std::string>{"started", "result 12"}));
    }
    {
        scanner_harness_t h({"--manual"});
        h.owner.daemon.answer_path.reset();  // the service stays out of reach
        const auto waiting = h.scan("C", "/c", true);
        h.scanner->cancel_scantask(waiting);
        EXPECT_TRUE(h.completions.empty());
        ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
        EXPECT_EQ(h.completions[0], "C 5");
        EXPECT_EQ(h.commands().back(), "ISCANSTATE|FAILED|" + h.owner.server.commands[0].b + "|" +
                                           zv::make_error_code(zv::EC_CANCELED).message());
        h.scanner->cancel_scantask(waiting);
        h.run_until([] { return false; }, 50ms);
        EXPECT_EQ(h.completions.size(), 1u);

        // The link lost under a running scan.
        h.owner.daemon.answer_path = h.peer.socket_path();
        h.owner.daemon.waiting({}, h.peer.socket_path());
        ASSERT_TRUE(h.run_until([&] { return h.lumbra->linked() && h.peer.received.size() >= 2; }));
        h.peer.send(h.subscribed(h.peer.db_path()));
        ASSERT_TRUE(h.run_until([&] { return h.lumbra->ready(); }));
        h.scan("L", "/l", true);
        h.peer.close_client();
        ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 2; }));
        EXPECT_EQ(h.completions[1], "L 6");
        const auto link = zv::make_error_code(zv::EC_LINK_DISCONNECTED).message();
        EXPECT_EQ(h.owner.server.commands.back().c, link);
        EXPECT_EQ(std::count(h.sink->lines.begin(), h.sink->lines.end(),
                             "Error: [Qeskan] Error occurred on connection to Lumbra: " + link),
                  1);
    }
}

// A service that reports progress after every file: the record follows each
// one, the server hears the first, the last (the test clock stands still, so
// the others come too soon) and the end's statistics.
TEST(scanner, statistics_go_out_once_per_progress_interval)
{
    scanner_harness_t h({"--progress-interval-ms", "0"});
    for (const char* name : {"a", "b", "c", "d", "e", "f"})
        put_file(h.files / name, "x");
    h.scan("I", h.files.path(), true);
    ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
    std::vector<std::string> sent;
    for (const auto& stat : h.iscan_stats())
        sent.push_back(stat.substr(0, stat.find(' ', 2)));
    EXPECT_EQ(sent, (std::vector<std::string>{"1 1", "1 6", "1 6"}));
}

// Progress on the test clock: a report on the service's interval goes out
// though it comes a little early, a flood is held back, and the progress
// that comes with the result goes out before the end's statistics.
TEST(scanner, progress_on_time_is_sent_and_the_last_is_never_dropped)
{
    scanner_harness_t h({"--manual"});
    ASSERT_NO_FATAL_FAILURE(h.start_manual_scan("/p"));

    std::uint64_t files = 0;
    auto send_progress = [&](std::chrono::milliseconds after, bool with_result) {
        h.clock.advance(after);
        lm::ServerMessage message;
        message.set_tag(lm::ServerMessage::SCAN_INFO_NOTIFICATION);
        auto* info = message.add_info();
        info->set_task_id(1);
        info->set_state(with_result ? lm::SCAN_STATE_FINISHED : lm::SCAN_STATE_RUNNING);
        auto* progress = info->mutable_progress();
        progress->set_traverse_done(true);
        progress->set_files_to_scan(100);
        progress->set_files_scanned(++files);
        if (with_result) {
            info->mutable_result()->set_stop_time(1);
            info->mutable_result()->set_final_status(zv::EC_OK);
        }
        return h.deliver(message);
    };
    auto files_sent = [&] {
        std::vector<std::string> out;
        for (const auto& stat : h.iscan_stats())
            out.push_back(stat.substr(2, stat.find(' ', 2) - 2));
        return out;
    };
    const struct {
        int after_ms;  // since the one before
        bool sent;
    } table[] = {
        {0, true},      // the first
        {2900, true},   // the interval, a little early
        {3200, true},   // a little late
        {100, false},   // a flood
        {300, false},
        {1200, true},   // half the interval after the last one sent
        {400, false},
    };
    std::vector<std::string> expected;
    for (const auto& row : table) {
        ASSERT_TRUE(send_progress(std::chrono::milliseconds(row.after_ms), false)) << files;
        if (row.sent)
            expected.push_back(std::to_string(files));
        EXPECT_EQ(files_sent(), expected) << "progress " << files << " after " << row.after_ms << " ms";
    }
    ASSERT_TRUE(send_progress(std::chrono::milliseconds(100), true));
    ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
    // The progress held back with the result, then the end's statistics.
    expected.push_back(std::to_string(files));
    expected.push_back(std::to_string(files));
    EXPECT_EQ(files_sent(), expected);
    EXPECT_EQ(h.owner.server.commands.back().name + "|" + h.owner.server.commands.back().a, "ISCANSTATE|DONE");
}

// One notification of the service in a held-back-progress scan.
struct held_scan_step_t {
    int after_ms;           // since the step before
    std::uint64_t scanned;  // files scanned of 20; 0: no progress
    const char* now;        // the current object, or none
    std::uint64_t size;     // of the one report that follows, 0: none
    int virus;              // of that report, 0: none
    bool error;             // that report has a read error
};

// Runs a scan through `steps` on the test clock, ended by a last
// notification with a report and the result; the ISCANSTAT texts sent.
void run_held_scan(const std::vector<held_scan_step_t>& steps, std::vector<std::string>& sent)
{
    scanner_harness_t h({"--manual"});
    ASSERT_NO_FATAL_FAILURE(h.start_manual_scan("/p"));
    auto steps_and_end = steps;
    steps_and_end.push_back({100, 0, nullptr, 70, 0, false});
    for (std::size_t i = 0; i < steps_and_end.size(); ++i) {
        const auto& step = steps_and_end[i];
        const bool last = i + 1 == steps_and_end.size();
        h.clock.advance(std::chrono::milliseconds(step.after_ms));
        lm::ServerMessage message;
        message.set_tag(lm::ServerMessage::SCAN_INFO_NOTIFICATION);
        auto* info = message.add_info();
        info->set_task_id(1);
        info->set_state(last ? lm::SCAN_STATE_FINISHED : lm::SCAN_STATE_RUNNING);
        if (step.scanned) {
            auto* progress = info->mutable_progress();
            progress->set_traverse_done(true);
            progress->set_files_to_scan(20);
            progress->set_files_scanned(step.scanned);
            if (step.now)
                progress->set_scanning_now(step.now);
        }
        if (step.size) {
            auto* report = info->add_report()->mutable_scanreport();
            report->set_object("/d/r");
            report->set_size(step.size);
            if (step.virus) {
                auto* virus = report->add_virus();
                virus->set_type(zv::VirusType(step.virus));
                virus->set_name("v");
            }
            if (step.error)
                report->set_error(zv::KV_READ_ERROR);
        }
        if (last) {
            info->mutable_result()->set_stop_time(1);
            info->mutable_result()->set_final_status(zv::EC_OK);
        }
        ASSERT_TRUE(h.deliver(message)) << "step " << i;
    }
    ASSERT_TRUE(h.run_until([&] { return h.completions.size() == 1; }));
    sent = h.iscan_stats();
}

// The ISCANSTAT texts of scans whose progress is mostly held back, with
// reports counted between progresses, byte for byte: each carries the
// figures and the quoted current object of its own progress, the one held
// at the end too; a progress held and then overtaken by one sent never goes.
TEST(scanner, held_back_progress_goes_out_with_its_own_figures)
{
    const std::vector<held_scan_step_t> steps = {
        {1000, 1, "/d/a", 10, 0, false},                   // the first: sent
        {100, 2, "/d/b c", 20, 0, false},                  // held
        {100, 3, nullptr, 30, zv::KV_ADWARE, false},       // held, the object stays
        {200, 0, nullptr, 5, 0, true},                     // a report alone
        {100, 4, "/d/100%", 40, 0, false},                 // held
        {1500, 5, "/d/\xff\x01", 50, zv::KV_KNOWN_VIRUS, false},  // sent
        {100, 6, "/d/last one", 60, 0, false},             // held until the end
    };
    struct {
        std::size_t steps;
        std::vector<std::string> sent;
    } const cases[] = {
        {steps.size(),
         {"1 1 0 0 0 0 20 0 0 0 0 0 0 0 0 0 0 0 0 0 /d/a", "1 5 5 105 0 420 12 0 0 0 1 0 0 0 0 0 0 0 0 1 /d/\\xFF%01",
          "1 6 6 155 0 465 9 1 0 0 1 0 0 0 0 0 0 0 0 1 /d/last%Sone",
          "1 6 8 285 0 465 9 1 0 0 1 0 0 0 0 0 0 0 0 1 /d/last%Sone"}},
        {steps.size() - 1,
         {"1 1 0 0 0 0 20 0 0 0 0 0 0 0 0 0 0 0 0 0 /d/a", "1 5 5 105 0 420 12 0 0 0 1 0 0 0 0 0 0 0 0 1 /d/\\xFF%01",
          "1 5 7 225 0 420 12 1 0 0 1 0 0 0 0 0 0 0 0 1 /d/\\xFF%01"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sent;
        ASSERT_NO_FATAL_FAILURE(run_held_scan({steps.begin(), steps.begin() + std::ptrdiff_t(c.steps)}, sent))
            << c.steps << " steps";
        EXPECT_EQ(sent, c.sent) << c.steps << " steps";
    }
}

// The statistics record: estimates from progress, reports counted as trees,
// threat answers by operation, and the quoted current object.
TEST(scanner, statistics_record)
{
    using stat_t = qe_scanner_t::scan_stat_t;
    auto progress = [](std::uint64_t to_scan, std::uint64_t scanned) {
        lm::ScanProgress p;
        p.set_traverse_done(true);
        p.set_files_to_scan(to_scan);
        p.set_files_scanned(scanned);
        return p;
    };
    const std::int64_t second = 1000000000;
    stat_t stat;
    stat.start = 5 * second;
    stat.bytes = 1000;
    stat.update(progress(150, 100), 15 * second + 999);
    EXPECT_EQ(stat.estimated_seconds, 10u);
    EXPECT_EQ(stat.estimated_bytes, 1000u);
    stat.update(progress(400, 100), 15 * second);
    EXPECT_EQ(stat.estimated_seconds, 40u);
    EXPECT_EQ(stat.estimated_bytes, 4000u);
    stat.update(progress(400, 0), 15 * second);
    EXPECT_EQ(stat.estimated_seconds, 20u);
    EXPECT_EQ(stat.estimated_bytes, 4000u);
    EXPECT_EQ(stat.files_scanned, 0u);

    // An archive whose items hold two adware entries and one error.
    stat_t counted;
    zv::ScanReport archive;
    archive.set_object("/a.zip");
    archive.set_size(100);
    auto* one = archive.add_item();
    one->set_object("one");
    one->set_size(40);
    one->add_virus()->set_type(zv::KV_ADWARE);
    auto* two = one->add_item();
    two->set_object("two");
    two->add_virus()->set_type(zv::KV_ADWARE);
    two->set_error(zv::KV_READ_ERROR);
    archive.add_item()->set_object("three");
    counted.add_report(archive);
    EXPECT_EQ(counted.objects, 4u);
    EXPECT_EQ(counted.viruses[zv::KV_ADWARE - 1], 2u);
    EXPECT_EQ(counted.errors, 1u);
    EXPECT_EQ(counted.bytes, 100u);

    stat_t answers;
    zv::ScanReport threat;
    threat.set_object("/t");
    threat.add_virus()->set_type(zv::KV_KNOWN_VIRUS);
    answers.add_threat_answer(std::make_exception_ptr(std::runtime_error("refused")), zv::THREAT_OP_CURE, threat);
    EXPECT_EQ(answers.errors, 1u);
    EXPECT_EQ(answers.objects, 0u);
    EXPECT_EQ(answers.viruses[0], 0u);
    for (auto op : {zv::THREAT_OP_CURE, zv::THREAT_OP_DELETE, zv::THREAT_OP_QUARANTINE, zv::THREAT_OP_IGNORE,
                    zv::THREAT_OP_REPORT})
        answers.add_threat_answer(nullptr, op, threat);
    answers.current_object = std::string("/a b\xff", 5);
    EXPECT_EQ(answers.to_string(), "1 0 5 0 0 0 0 5 0 0 0 0 0 0 0 1 1 1 1 1 /a%Sb\\xFF") << answers.to_string();
    EXPECT_EQ(stat_t().to_string(), zero_stat);
}

// Stopping the agent during a scan sends no final state, and releasing the
// services afterwards reports nothing either.
TEST(scanner, stopping_during_a_scan_reports_nothing)
{
    scanner_harness_t h({"--delay", "0.5"});
    put_file(h.files / "a", "x");
    put_file(h.files / "b", "x");
    h.scan("I", h.files.path(), true);
    ASSERT_TRUE(h.run_until([&] { return h.owner.server.commands.size() >= 2; }));
    const auto sent = h.owner.server.commands.size();
    h.scanner->stop();
    h.scanner.reset();
    h.lumbra.reset();
    h.run_until([] { return false; }, std::chrono::milliseconds(700));
    EXPECT_EQ(h.owner.server.commands.size(), sent);
    EXPECT_EQ(h.owner.daemon.notifications, std::vector<std::string>{"started"});
    EXPECT_TRUE(h.completions.empty());
}
