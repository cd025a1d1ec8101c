// The server's schedule text, decoded and parsed into jobs. Every job built
// holds its task, an every-N-minutes job at least one minute, and the sets
// survive a save and a restore with their sizes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "agent/scheduler/scheduler.hpp"
#include "agent/scheduler/tests/scheduler_fakes.hpp"
#include "frame/log/agent_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cf_log_level = cf_log_t::Debug;
    const std::string text(reinterpret_cast<const char*>(data), size);
    schedule_items_t items;
    try {
        scheduler_t::decode_schedule(text, items);
    } catch (const std::exception&) {
        return 0;
    }
    fake_owner_t owner;
    owner.starter = refuse_commands;
    auto scheduler = scheduler_t::create(owner);
    scheduler->parse_schedule(items, {});
    for (const auto& job : scheduler->periodic_jobs()) {
        if (!job->task)
            std::abort();
        if (const auto* every = dynamic_cast<const every_n_mins_job_t*>(job.get()); every && every->minutes == 0)
            std::abort();
    }
    scheduler->serialize();
    auto restored = scheduler_t::create(owner);
    restored->load();
    if (restored->periodic_jobs().size() != scheduler->periodic_jobs().size() ||
        restored->start_jobs().size() != scheduler->start_jobs().size() ||
        restored->relative_jobs().size() != scheduler->relative_jobs().size())
        std::abort();
    return 0;
}
