// The owner's adapters of the scanning services and the scheduler: the
// scheduler's view of the server's scan settings, its job record in the
// State, and a scheduled scan task run by the real scanner and cancelled by
// BREAKSCAN 2.

#include "agent/cache/manager.hpp"
#include "agent/core/owner_scan.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "owner_fixture.hpp"
#include "qe/proto/cache.pb.h"

#include <stdexcept>

namespace {

struct configured_owner_t {
    owner_harness_t h;
    configured_owner_t()
    {
        h.start();
        h.send(config_response(1));
        EXPECT_TRUE(h.run_until([&] { return h.owner->configured(); }));
    }
};

}  // namespace

// Interactive settings are an exclusive scan; whatever the conversion
// raises reaches the scheduler as std::runtime_error.
TEST(owner_scan, scan_settings_for_the_scheduler)
{
    struct row_t {
        const char* settings;
        bool exclusive;
        const char* error;  // part of the refusal, or null
    };
    const row_t rows[] = {
        {"QESkanPaths /a", false, nullptr},
        {"QESkanPaths /a ScanInteractive 1", true, nullptr},
        {"QESkanPaths /a ScanInteractive 0 InfectedFiles 2", false, nullptr},
        {"QESkanPaths /a InfectedFiles 3", false, "unknown action"},
        {"ScanFixed maybe", false, "bad lexical cast"},
        {"QESkanPaths /a MaxTimeMills -1", false, "bad lexical cast"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.settings);
        if (row.error) {
            try {
                convert_scan_settings_for_scheduler(row.settings);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
            }
            continue;
        }
        const auto params = convert_scan_settings_for_scheduler(row.settings);
        EXPECT_EQ(params.exclusive, row.exclusive);
        ASSERT_EQ(params.request.included_path_size(), 1);
        EXPECT_EQ(params.request.included_path(0), "/a");
    }
    EXPECT_EQ(convert_scan_settings_for_scheduler("QESkanPaths /a InfectedFiles 2").actions.on_known_virus(),
              zv::FILE_ACTION_QUARANTINE);
}

// The scheduler's record goes into the State's field and back, and a null
// record clears it; the file is written each time.
TEST(owner_scan, scheduler_record_in_the_state)
{
    configured_owner_t o;
    owner_scheduler_t adapter(*o.h.owner);
    auto& store = o.h.owner->get_cache_manager().store();
    EXPECT_FALSE(adapter.scheduler());
    scheduler_record_t record;
    record.version = 1;
    record.start = std::string("s\0s", 3);
    record.periodic = "p";
    record.relative = "r";
    adapter.write_scheduler(&record);
    ASSERT_TRUE(store.state()->has_scheduler());
    EXPECT_EQ(store.state()->scheduler().start(), std::string("s\0s", 3));
    const auto back = adapter.scheduler();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, std::optional<uint32_t>(1));
    EXPECT_EQ(back->start, record.start);
    EXPECT_EQ(back->periodic, record.periodic);
    EXPECT_FALSE(back->once_executed);
    EXPECT_EQ(back->relative, record.relative);
    adapter.write_scheduler(nullptr);
    EXPECT_FALSE(store.state()->has_scheduler());
    EXPECT_FALSE(adapter.scheduler());
    EXPECT_FALSE(adapter.deprecated_exists("agent-state"));
}

// EXECUTEJOB of a scan task: the scheduler starts it on the real scanner,
// which asks the daemon for the scanning service; BREAKSCAN 2 cancels it and
// the job ends with EC_CANCELED, the server's own scans untouched.
TEST(owner_scan, scheduled_scan_runs_on_the_scanner_and_break_scan_2_cancels_it)
{
    configured_owner_t o;
    auto& h = o.h;
    auto& connector = h.owner->get_server_connection();
    connector.on_scan_request("QESkanPaths /nonexistent-server");
    h.owner->get_scheduler().execute_instant_job(
        "3 Action Class 5 0 qeskan_job_t 0 Action Name 5 0 nightly 0 Action ScanMode 5 0 "
        "QESkanPaths%S/nonexistent-scheduled 0");
    ASSERT_TRUE(h.run_until([&] { return h.owner->get_scanner().task_count() == 2; }));
    EXPECT_EQ(h.owner->get_scheduler().running_jobs().size(), 1u);
    EXPECT_TRUE(h.run_until([&] { return !h.received_with(out_t::GET_LUMBRA_REQUEST).empty(); }));

    connector.on_break_scan(2);
    ASSERT_TRUE(h.run_until([&] { return h.owner->get_scheduler().running_jobs().empty(); }));
    EXPECT_EQ(h.owner->get_scanner().task_count(), 1u);
    EXPECT_EQ(connector.running_server_scans(), 1u);
    EXPECT_EQ(h.lines_with("Cannot execute instant job").size(), 0u);
}
