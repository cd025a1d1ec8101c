// The owner's adapter of the scheduler: its job record in the State, the
// command queue, the scan settings' conversion and shell commands reached
// through the owner's members.

#include "agent/cache/manager.hpp"
#include "agent/core/msg_queue.hpp"
#include "agent/core/owner_scheduler.hpp"
#include "agent/scheduler/scan_params.hpp"
#include "owner_fixture.hpp"
#include "qe/proto/cache.pb.h"

#include <optional>
#include <utility>

// The scheduler's record goes into the State's field and back, and a null
// record clears it; the file is written each time.
TEST(owner_scheduler, scheduler_record_in_the_state)
{
    configured_t o;
    owner_scheduler_t owner_link(*o.owner);
    scheduler_cache_link_t& adapter = owner_link.get_cache_manager();
    auto& store = o.owner->get_cache_manager().store();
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

// The job result goes to the owner's command queue, the scan settings to the
// scheduler's conversion, and a shell command runs as a child of the agent
// through qe::utils::async_system.
TEST(owner_scheduler, job_results_and_shell_commands_reach_the_owner)
{
    configured_t o;
    auto& owner = *o.owner;
    owner_scheduler_t owner_link(owner);
    EXPECT_EQ(&owner_link.get_io_context(), &owner.get_io_context());
    EXPECT_EQ(owner_link.convert_scan_settings("QESkanPaths /a ScanInteractive 1").request.SerializeAsString(),
              qeskan_params_of("QESkanPaths /a ScanInteractive 1").request.SerializeAsString());

    owner_link.get_msg_queue().add_jobx_cmd({true, "nightly", "7", "Process exit code is #0"});
    ASSERT_FALSE(owner.get_msg_queue().commands().empty());
    const auto* job = dynamic_cast<const jobx_cmd_t*>(owner.get_msg_queue().commands().back().get());
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->report.success);
    EXPECT_EQ(job->report.name, "nightly");
    EXPECT_EQ(job->report.id, "7");
    EXPECT_EQ(job->report.text, "Process exit code is #0");

    std::optional<std::pair<boost::system::error_code, int>> exit;
    const int pid = owner_link.async_system(
        owner.get_io_context(),
        [&](const boost::system::error_code& ec, const int& code) { exit.emplace(ec, code); }, "exit 4");
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(o.run_until([&] { return exit.has_value(); }));
    EXPECT_FALSE(exit->first) << exit->first.message();
    EXPECT_EQ(exit->second, 4);
}
