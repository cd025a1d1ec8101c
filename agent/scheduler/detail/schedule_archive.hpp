#pragma once
// The input archive of the stored job sets: only the scheduler's classes
// resolve in it.

#include "frame/app/checked_iarchive.hpp"

namespace scheduler_detail {

struct schedule_archive_t {
    static constexpr const char* name = "scheduler archive";
};

}  // namespace scheduler_detail

using schedule_iarchive = checked_iarchive<scheduler_detail::schedule_archive_t>;

BOOST_SERIALIZATION_REGISTER_ARCHIVE(schedule_iarchive)
