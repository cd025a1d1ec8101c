#include "frame/app/checked_iarchive_impl.hpp"

#include "agent/scheduler/detail/schedule_archive.hpp"

ZV_INSTANTIATE_CHECKED_IARCHIVE(schedule_iarchive)
