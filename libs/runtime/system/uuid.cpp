#include "runtime/system/uuid.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <uuid/uuid.h>

#include "runtime/threads/atomic.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/system/random.hpp"
#include "runtime/system/sysids.hpp"

namespace runtime::uuid {

namespace stat {
uint64_t calls = 0, time = 0;
}

namespace {

// 100-ns intervals from 1582-10-15 to 1970-01-01.
constexpr uint64_t gregorian_offset = 0x01B21DD213814000ULL;

struct generator_t {
    std::mutex lock;  // serialises internal generation
    bool internal = false;
    bool started = false;
    uint8_t node[6] = {};
    unsigned clock_sequence = 0;
    uint64_t last_time = 0;
    int32_t counter = 0;
    wall_clock_t clock;
};

generator_t& generator()
{
    static generator_t g;
    return g;
}

struct timeval read_clock(const generator_t& g)
{
    if (g.clock)
        return g.clock();
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    return tv;
}

void start_locked(generator_t& g)
{
    g.internal = std::getenv("ZRVCSD_INTERNAL_UUID") != nullptr;
    g.clock_sequence = random::next_u32() & 0xFFFF;
    const uint32_t pid = utilities::sysids::pid();
    const uint32_t mixed = (pid << 7) ^ pid;
    g.node[0] = static_cast<uint8_t>(mixed);
    g.node[1] = static_cast<uint8_t>(mixed >> 8);
    for (int i = 2; i < 6; ++i)
        g.node[i] = static_cast<uint8_t>(random::next_u32());
    g.started = true;
}

void format_internal(generator_t& g, char* out)
{
    ++g.clock_sequence;
    const struct timeval tv = read_clock(g);
    const uint64_t t = static_cast<uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<uint64_t>(tv.tv_usec) * 10 +
                       gregorian_offset;
    if (t == g.last_time) {
        ++g.counter;
    } else {
        // A step forward that only reaches the last timestamp still bumps it.
        if (t <= g.last_time + static_cast<uint64_t>(g.counter))
            g.counter = static_cast<int32_t>(g.last_time + static_cast<uint64_t>(g.counter) + 1 - t);
        else
            g.counter = 0;
        g.last_time = t;
    }
    const uint64_t stamp = t + static_cast<uint64_t>(g.counter);
    const unsigned time_low = static_cast<uint32_t>(stamp);
    const unsigned time_mid = static_cast<uint16_t>(stamp >> 32);
    const unsigned time_high = (static_cast<unsigned>(stamp >> 48) & 0x0FFF) | 0x1000;
    const unsigned seq_high = ((g.clock_sequence >> 8) & 0x3F) | 0x80;
    const unsigned seq_low = g.clock_sequence & 0xFF;
    std::snprintf(out, 38, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", time_low, time_mid, time_high,
                  seq_high, seq_low, g.node[0], g.node[1], g.node[2], g.node[3], g.node[4], g.node[5]);
}

}  // namespace

void init()
{
    generator_t& g = generator();
    std::lock_guard<std::mutex> guard(g.lock);
    start_locked(g);
}

void set_wall_clock(wall_clock_t clock)
{
    generator_t& g = generator();
    std::lock_guard<std::mutex> guard(g.lock);
    g.clock = std::move(clock);
}

std::string new_text()
{
    monitoring::scope_t scope(&stat::time);
    if (scope.active)
        atomic_inc64(&stat::calls);
    char buffer[38] = {};
    generator_t& g = generator();
    std::unique_lock<std::mutex> guard(g.lock);
    if (!g.started)
        start_locked(g);
    bool done = false;
    if (!g.internal) {
        guard.unlock();
        uuid_t raw;
        if (::uuid_generate_time_safe(raw) == 0 || raw[6] >> 4 == 1) {
            ::uuid_unparse_lower(raw, buffer);
            done = true;
        }
        guard.lock();
    }
    if (!done)
        format_internal(g, buffer);
    return std::string(buffer);
}

}  // namespace runtime::uuid
