#include "agent/scheduler/scheduler_record.hpp"

#include "qe/proto/cache.pb.h"

std::optional<scheduler_record_t> scheduler_record_of(const qe::cache::State& state)
{
    if (!state.has_scheduler())
        return std::nullopt;
    const auto& field = state.scheduler();
    scheduler_record_t record;
    if (field.has_version())
        record.version = field.version();
    if (field.has_start())
        record.start = field.start();
    if (field.has_periodic())
        record.periodic = field.periodic();
    if (field.has_once_executed())
        record.once_executed = field.once_executed();
    if (field.has_relative())
        record.relative = field.relative();
    return record;
}

void set_scheduler_record(qe::cache::State& state, const scheduler_record_t* record)
{
    if (!record) {
        state.clear_scheduler();
        return;
    }
    auto& field = *state.mutable_scheduler();
    field.Clear();
    field.set_version(record->version.value_or(1));
    if (record->start)
        field.set_start(*record->start);
    if (record->periodic)
        field.set_periodic(*record->periodic);
    if (record->once_executed)
        field.set_once_executed(*record->once_executed);
    if (record->relative)
        field.set_relative(*record->relative);
}
