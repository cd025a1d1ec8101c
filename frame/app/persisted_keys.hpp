#pragma once
// Export keys of the classes that the agent persists through base-class
// pointers in text archives (the schedule and the outgoing command queue).
// The keys are a stored format: each is the class's own name, and changing
// one loses what older archives hold. The owning unit of each class, one
// that is always linked, declares the key next to the class
// (ZV_PERSISTED_KEY) and registers it (BOOST_CLASS_EXPORT_IMPLEMENT) after
// including the text archive headers.

#include <boost/serialization/export.hpp>

#define ZV_PERSISTED_KEY(T) BOOST_CLASS_EXPORT_KEY2(T, #T)

namespace persisted_keys {

// Tasks (base qe_task_t) and jobs (base job_t, the periodic ones through
// periodic_job_t) of the schedule.
inline constexpr const char* schedule[] = {
    "log_task_t",     "qeskan_task_t",      "run_task_t",   "at_start_job_t", "relative_job_t",
    "every_n_mins_job_t", "hourly_job_t", "daily_job_t", "weekly_job_t",   "monthly_job_t",
};

// Queued commands (base cmd_t); jobx_cmd_t has no key.
inline constexpr const char* command_queue[] = {"begin_cmd_t", "end_cmd_t", "statistics_cmd_t", "virus_cmd_t"};

}  // namespace persisted_keys
