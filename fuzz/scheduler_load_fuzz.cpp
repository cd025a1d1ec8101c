// The scheduler's cache field as stored: the first byte says which fields are
// present (bits 0-4: version, start, periodic, once-executed, relative) and
// which version (bit 5: 2 instead of 1); the rest holds the byte fields in
// that order, separated by NUL bytes. A restore never aborts, leaves no job
// without its task, and what it restored saves and schedules again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "agent/scheduler/scheduler.hpp"
#include "agent/scheduler/tests/scheduler_fakes.hpp"
#include "frame/log/agent_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Records are small; larger inputs only slow the search down.
    if (size == 0 || size > 65536)
        return 0;
    cf_log_level = cf_log_t::Debug;
    const unsigned flags = data[0];
    std::vector<std::string> parts(4);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && part < 3)
            ++part;
        else
            parts[part] += static_cast<char>(data[i]);
    }
    scheduler_record_t record;
    if (flags & 1)
        record.version = flags & 32 ? 2 : 1;
    std::optional<std::string>* fields[] = {&record.start, &record.periodic, &record.once_executed, &record.relative};
    for (size_t i = 0; i < 4; ++i)
        if (flags & (2u << i))
            *fields[i] = parts[i];

    fake_owner_t owner;
    owner.starter = refuse_commands;
    owner.cache.field = record;
    auto scheduler = scheduler_t::create(owner);
    scheduler->load();
    for (const auto& job : scheduler->periodic_jobs())
        if (!job->task)
            std::abort();
    for (const auto& job : scheduler->start_jobs())
        if (!job->task)
            std::abort();
    for (const auto& job : scheduler->relative_jobs())
        if (!job->task)
            std::abort();
    try {
        scheduler->start_scheduling();
        scheduler->serialize();
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
