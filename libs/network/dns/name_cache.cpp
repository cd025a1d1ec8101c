#include "network/dns/name_cache.hpp"

#include <climits>

#include "network/dns/numeric.hpp"
#include "network/start/statics.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/string_utils.hpp"
#include "runtime/time/time_units.hpp"

namespace dns {

namespace {

using namespace runtime::logging;

bool cache_debug()
{
    static const bool on = runtime::switches::flag("ZRVCSD_DEBUG_DNS_CACHE");
    return on;
}

#define CACHE_DEBUG(...)                                                                                               \
    do {                                                                                                               \
        if (cache_debug())                                                                                             \
            log_at(SS_DNS, LL_ERROR, __VA_ARGS__);                                                                     \
    } while (0)

std::string text_of(const std::string& s) { return s; }
std::string text_of(const in_addr& a)
{
    std::string out;
    append_ip4_text(a.s_addr, out, true);
    return out;
}
std::string text_of(const ip6pp_t& a)
{
    std::string out;
    append_ip6_text(&a.addr, out, a.scope);
    return out;
}
template <class T>
std::string text_of(const std::vector<T>& list)
{
    std::string out = "<";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        out += text_of(list[i]);
    }
    return out + ">";
}
template <class T>
std::string text_of(const std::shared_ptr<T>& value)
{
    return value ? text_of(*value) : std::string();
}

}  // namespace

void name_cache_base_t::statistics(uint64_t& entries, uint64_t& hit_count, uint64_t& miss_count)
{
    runtime::syncers::spinlock::guard_t guard(lock);
    entries = size();
    hit_count = hits;
    miss_count = misses;
}

void name_cache_base_t::print_statistics()
{
    uint64_t entries, hit_count, miss_count;
    statistics(entries, hit_count, miss_count);
    if (auto h = is_logged(SS_DNS, LL_INFO))
        message(h, "Now there %s %s item%s (%s hits, %s missed) in cache \"%s\"", runtime::plural_is(entries == 1),
                runtime::to_string(entries).c_str(), runtime::plural_s(entries == 1),
                runtime::to_string(hit_count).c_str(), runtime::to_string(miss_count).c_str(), name);
}

template <class K, class V, class L>
name_cache_t<K, V, L>::name_cache_t(const char* name, unsigned ttl_minutes, unsigned error_ttl_minutes)
    : name_cache_base_t(name, ttl_minutes, error_ttl_minutes)
{
    CACHE_DEBUG("{%s} ctor()", name);
}

template <class K, class V, class L>
name_cache_t<K, V, L>::~name_cache_t()
{
    clear();
    CACHE_DEBUG("{%s} dtor()", name);
}

template <class K, class V, class L>
typename name_cache_t<K, V, L>::sh_entry_t name_cache_t<K, V, L>::find(const K& key)
{
    sh_entry_t found;
    {
        runtime::syncers::spinlock::guard_t guard(lock);
        const auto it = entries_.find(key);
        if (it == entries_.end()) {
            ++misses;
        } else {
            ++hits;
            found = it->second;
        }
    }
    if (found)
        CACHE_DEBUG("{%s} entry \"%s\" found as \"%s\"", name, text_of(key).c_str(), text_of(found->value).c_str());
    else
        CACHE_DEBUG("{%s} entry \"%s\" not found", name, text_of(key).c_str());
    return found;
}

template <class K, class V, class L>
void name_cache_t<K, V, L>::add(const K& key, const std::shared_ptr<V>& value, const sh_result_t& result, bool forever)
{
    const unsigned lifetime = result && result->ok() ? ttl : error_ttl;
    if (lifetime == 0) {
        CACHE_DEBUG("{%s} entry \"%s\" with zero TTL NOT added as \"%s\"", name, text_of(key).c_str(),
                    text_of(value).c_str());
        return;
    }
    auto entry = std::make_shared<entry_t>();
    entry->expiry = forever ? runtime::timestamp_t(INT64_MAX)
                            : runtime::timestamp_t(runtime::timestamp_t::now().value +
                                                   int64_t(lifetime) * 60 * runtime::time::ticks_per_second);
    entry->value = value;
    entry->result = result;
    {
        runtime::syncers::spinlock::guard_t guard(lock);
        const auto [it, inserted] = entries_.emplace(key, entry);
        if (inserted)
            by_ttl_.emplace(entry->expiry.value, it);
    }
    CACHE_DEBUG("{%s} entry \"%s\" added as \"%s\"", name, text_of(key).c_str(), text_of(value).c_str());
}

template <class K, class V, class L>
void name_cache_t<K, V, L>::gc(const runtime::timestamp_t& now)
{
    runtime::syncers::spinlock::guard_t guard(lock);
    CACHE_DEBUG("{%s} gc() byttl=%u entries=%u now=%s", name, static_cast<unsigned>(by_ttl_.size()),
                static_cast<unsigned>(entries_.size()), runtime::to_string(now.value).c_str());
    auto end = by_ttl_.begin();
    unsigned removed = 0;
    for (; end != by_ttl_.end() && end->first <= now.value; ++end) {
        CACHE_DEBUG("{%s} entry \"%s\" removed", name, text_of(end->second->first).c_str());
        entries_.erase(end->second);
        ++removed;
    }
    CACHE_DEBUG("{%s} gc() erased %u biter==bbegin->%s", name, removed, removed ? "NO" : "YES");
    by_ttl_.erase(by_ttl_.begin(), end);
}

template <class K, class V, class L>
void name_cache_t<K, V, L>::clear()
{
    runtime::syncers::spinlock::guard_t guard(lock);
    by_ttl_.clear();
    entries_.clear();
}

template <class K, class V, class L>
size_t name_cache_t<K, V, L>::size() const
{
    return entries_.size();
}

template class name_cache_t<std::string, ip4_list_t, std::less<std::string>>;
template class name_cache_t<std::string, ip6_list_t, std::less<std::string>>;
template class name_cache_t<in_addr, std::string, cmp4>;
template class name_cache_t<ip6pp_t, std::string, cmp6>;

cache_t::cache_t(unsigned ttl_minutes, unsigned error_ttl_minutes)
    : name_ip4("name -> ip4", ttl_minutes, error_ttl_minutes),
      name_ip6("name -> ip6", ttl_minutes, error_ttl_minutes),
      ip4_name("ip4 -> name", ttl_minutes, error_ttl_minutes),
      ip6_name("ip6 -> name", ttl_minutes, error_ttl_minutes)
{
    CACHE_DEBUG("{framework} %s", "ctor()");
}

cache_t::~cache_t()
{
    CACHE_DEBUG("{framework} dtor() %s", "start");
    name_ip4.clear();
    name_ip6.clear();
    ip4_name.clear();
    ip6_name.clear();
    CACHE_DEBUG("{framework} dtor() %s", "stop");
}

void cache_t::gc(const runtime::timestamp_t& now)
{
    CACHE_DEBUG("{framework} gc() %s", "start");
    name_ip4.gc(now);
    name_ip6.gc(now);
    ip4_name.gc(now);
    ip6_name.gc(now);
    CACHE_DEBUG("{framework} gc() %s", "end");
}

void cache_t::statistics(uint64_t& entries, uint64_t& hits, uint64_t& misses)
{
    entries = hits = misses = 0;
    for (name_cache_base_t* cache : {static_cast<name_cache_base_t*>(&name_ip4), static_cast<name_cache_base_t*>(&name_ip6),
                                     static_cast<name_cache_base_t*>(&ip4_name), static_cast<name_cache_base_t*>(&ip6_name)}) {
        uint64_t e, h, m;
        cache->statistics(e, h, m);
        entries += e;
        hits += h;
        misses += m;
    }
}

void cache_t::print_statistics()
{
    name_ip4.print_statistics();
    name_ip6.print_statistics();
    ip4_name.print_statistics();
    ip6_name.print_statistics();
}

void enable_cache(unsigned ttl_minutes, unsigned error_ttl_minutes)
{
    *sh_cache = std::make_shared<cache_t>(ttl_minutes, error_ttl_minutes);
}

void disable_cache() { sh_cache->reset(); }
bool cache_enabled() { return static_cast<bool>(*sh_cache); }
sh_cache_t get_cache() { return *sh_cache; }

void cache_gc()
{
    if (const sh_cache_t cache = get_cache())
        cache->gc(runtime::timestamp_t::now());
}

network::timers::sh_periodic schedule_cache_gc(const boost::asio::executor& executor, int64_t period)
{
    auto timer = network::timers::make_periodic(executor, period);
    timer->subscribe(
        [](bool cancelled) {
            if (!cancelled)
                cache_gc();
        },
        false);
    timer->start();
    return timer;
}

void print_cache_stat()
{
    if (const sh_cache_t cache = get_cache()) {
        cache->print_statistics();
        return;
    }
    if (auto h = is_logged(SS_DNS, LL_INFO))
        message(h, "Cache was not enabled");
}

void cache_stat(uint64_t& hits, uint64_t& misses, uint64_t& entries)
{
    hits = misses = entries = 0;
    if (const sh_cache_t cache = get_cache())
        cache->statistics(entries, hits, misses);
}

}  // namespace dns
