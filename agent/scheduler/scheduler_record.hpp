#pragma once
// Field `scheduler` of the cache's State as the scheduler's record, and
// back: what the owner's cache link (owner_scheduler_t) reads and writes.

#include <optional>

#include "agent/scheduler/scheduler_links.hpp"

namespace qe::cache {
class State;
}

// Nothing when the State has no field; each part of the record only where
// the field has it.
std::optional<scheduler_record_t> scheduler_record_of(const qe::cache::State& state);
// Replaces the field by the record (version 1 when it has none), or clears
// it for a null record.
void set_scheduler_record(qe::cache::State& state, const scheduler_record_t* record);
