#pragma once
// The input archive of the stored command queue: only the queue's command
// classes resolve in it.

#include "frame/app/checked_iarchive.hpp"

struct queue_archive_t {
    static constexpr const char* name = "queue archive";
};

using queue_iarchive = checked_iarchive<queue_archive_t>;

BOOST_SERIALIZATION_REGISTER_ARCHIVE(queue_iarchive)
