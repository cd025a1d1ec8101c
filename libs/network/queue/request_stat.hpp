#pragma once
// Statistics groups of the request kinds: three process-wide counters each
// (constructions, destructions, bytes alive), counted only by objects built
// while the monitoring switch was on. The two stream groups are shared with
// the TLS stream buffers.

#include <cstdint>

#include "runtime/threads/atomic.hpp"

namespace network::queue {

template <class Group>
struct stat_group_t {
    inline static uint64_t ctors = 0;
    inline static uint64_t dtors = 0;
    inline static uint64_t size = 0;

    static void count_ctor(uint64_t bytes)
    {
        runtime::atomic_inc64(&ctors);
        runtime::atomic_add64(&size, bytes);
    }
    static void count_dtor(uint64_t bytes)
    {
        runtime::atomic_inc64(&dtors);
        runtime::atomic_add64(&size, ~bytes + 1);  // modular subtraction
    }
};

}  // namespace network::queue

namespace network::transport::stat::output {
struct reserved_size : queue::stat_group_t<reserved_size> {};
struct mutable_data : queue::stat_group_t<mutable_data> {};
struct const_data : queue::stat_group_t<const_data> {};
struct cloned_data : queue::stat_group_t<cloned_data> {};
struct from_string : queue::stat_group_t<from_string> {};
struct shared_string : queue::stat_group_t<shared_string> {};
struct sptr : queue::stat_group_t<sptr> {};
}  // namespace network::transport::stat::output

namespace network::stream::stat {
struct sslin : queue::stat_group_t<sslin> {};
struct sslout : queue::stat_group_t<sslout> {};
}  // namespace network::stream::stat
