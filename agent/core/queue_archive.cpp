#include "frame/app/checked_iarchive_impl.hpp"

#include "agent/core/queue_archive.hpp"

ZV_INSTANTIATE_CHECKED_IARCHIVE(queue_iarchive)
