#pragma once
// One report of each kind with a value of its own in every field (the ones
// fixtures/stored_queue.txt holds), and the check that a queued command
// carries a report field by field.

#include "agent/core/msg_queue.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace queued_reports {

inline const begin_report_t begin{"run-b", 11, "user-b", 12, 13};
inline const end_report_t end{"run-e", 21, 22};
inline const statistics_report_t statistics{"run-s 31 a=1 b=2 user-s"};
inline const virus_report_t virus{"run-v", 41, 42, 43, "EICAR test", "/p/infected file",
                                  "owner-v", "user-v", "5a1", "5a256"};
inline const job_executed_report_t job{true, "nightly scan", "job-7", "Job done"};

inline auto fields(const begin_report_t& r) { return std::tie(r.run_id, r.code, r.user, r.engine_version, r.records); }
inline auto fields(const end_report_t& r) { return std::tie(r.run_id, r.code, r.exit_code); }
inline auto fields(const statistics_report_t& r) { return std::tie(r.counters); }
inline auto fields(const virus_report_t& r)
{
    return std::tie(r.run_id, r.code, r.type_code, r.flags, r.name, r.path, r.owner, r.user, r.sha1, r.sha256);
}
inline auto fields(const job_executed_report_t& r) { return std::tie(r.success, r.name, r.id, r.text); }

// `command` is a Command holding `expected`.
template <class Command, class Report>
void expect_queued(const sh_cmd_t& command, const Report& expected)
{
    const auto* queued = dynamic_cast<const Command*>(command.get());
    ASSERT_TRUE(queued) << command->keyword();
    EXPECT_EQ(fields(queued->report), fields(expected)) << queued->keyword();
}

}  // namespace queued_reports
