// The owner's adapters of the scanning services: a scheduled scan task run
// by the real scanner and cancelled by BREAKSCAN 2.

#include "agent/core/owner_scan.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/scan/scanner.hpp"
#include "agent/scheduler/scheduler.hpp"
#include "owner_fixture.hpp"

// EXECUTEJOB of a scan task: the scheduler starts it on the real scanner,
// which asks the daemon for the scanning service; BREAKSCAN 2 cancels it and
// the job ends with EC_CANCELED, the server's own scans untouched.
TEST(owner_scan, scheduled_scan_runs_on_the_scanner_and_break_scan_2_cancels_it)
{
    configured_t h;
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
