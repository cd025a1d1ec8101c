#pragma once
// The resolver's four time-limited name caches ("name -> ip4", "name -> ip6",
// "ip4 -> name", "ip6 -> name"), failures included. Disabled at start;
// dns::enable_cache creates them. Entries are found until a garbage collection
// after their expiry removes them. Each cache has its own spinlock; the
// process-wide handle is replaced only while no lookup runs.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "network/dns/resolver.hpp"
#include "network/timers/periodic.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/timestamp.hpp"

namespace dns {

class name_cache_base_t {
public:
    name_cache_base_t(const char* name, unsigned ttl_minutes, unsigned error_ttl_minutes)
        : ttl(ttl_minutes), error_ttl(error_ttl_minutes), name(name)
    {
    }
    virtual ~name_cache_base_t() = default;
    virtual size_t size() const = 0;

    // (size, hits, misses) read under the lock.
    void statistics(uint64_t& entries, uint64_t& hit_count, uint64_t& miss_count);
    // "Now there is 1 item (2 hits, 3 missed) in cache \"name -> ip4\"" at INFO.
    void print_statistics();

    mutable runtime::syncers::spinlock lock;
    uint64_t hits = 0, misses = 0;
    unsigned ttl;        // minutes, successful outcomes
    unsigned error_ttl;  // minutes, failures
    const char* name;
};

template <class Key, class Value, class Less>
class name_cache_t : public name_cache_base_t {
public:
    struct entry_t {
        runtime::timestamp_t expiry;  // INT64_MAX: never
        std::shared_ptr<Value> value;
        sh_result_t result;
    };
    using sh_entry_t = std::shared_ptr<entry_t>;

    name_cache_t(const char* name, unsigned ttl_minutes, unsigned error_ttl_minutes);
    ~name_cache_t() override;

    // Expired entries count too, until gc removes them.
    sh_entry_t find(const Key& key);
    // A present key keeps its entry; a lifetime of 0 adds nothing.
    void add(const Key& key, const std::shared_ptr<Value>& value, const sh_result_t& result, bool forever);
    void gc(const runtime::timestamp_t& now);
    void clear();
    size_t size() const override;

private:
    using map_t = std::map<Key, sh_entry_t, Less>;
    map_t entries_;
    std::multimap<int64_t, typename map_t::iterator> by_ttl_;
};

using cache_name_ip4_t = name_cache_t<std::string, ip4_list_t, std::less<std::string>>;
using cache_name_ip6_t = name_cache_t<std::string, ip6_list_t, std::less<std::string>>;
using cache_ip4_name_t = name_cache_t<in_addr, std::string, cmp4>;
using cache_ip6_name_t = name_cache_t<ip6pp_t, std::string, cmp6>;

class cache_t {
public:
    cache_t(unsigned ttl_minutes, unsigned error_ttl_minutes);
    ~cache_t();
    cache_t(const cache_t&) = delete;
    cache_t& operator=(const cache_t&) = delete;

    void gc(const runtime::timestamp_t& now);
    // Summed over the four caches.
    void statistics(uint64_t& entries, uint64_t& hits, uint64_t& misses);
    void print_statistics();

    cache_name_ip4_t name_ip4;
    cache_name_ip6_t name_ip6;
    cache_ip4_name_t ip4_name;
    cache_ip6_name_t ip6_name;
};
using sh_cache_t = std::shared_ptr<cache_t>;

void enable_cache(unsigned ttl_minutes, unsigned error_ttl_minutes);
void disable_cache();
bool cache_enabled();
sh_cache_t get_cache();
// Collects every expired entry with the wall clock's now.
void cache_gc();
// Runs cache_gc every `period` ticks on the executor's thread while the
// returned timer lives (a round does nothing while no cache is enabled). The
// owner of the I/O context keeps the timer and drops it before the context.
network::timers::sh_periodic schedule_cache_gc(const boost::asio::executor& executor, int64_t period);
void print_cache_stat();
void cache_stat(uint64_t& hits, uint64_t& misses, uint64_t& entries);

}  // namespace dns
