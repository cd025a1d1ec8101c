// The request object cache: size classes, reuse, the per-class limit, its
// debug lines and statistics, the switch that turns it off, and concurrent
// use of one class.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.hpp"
#include "log_capture.hpp"
#include "network/queue/cache.hpp"

namespace cache = network::queue::cache;
using cache_t = cache::cache;

namespace {

using strings = std::vector<std::string>;

cache::size_class_t& size_class(size_t k) { return cache::g_cache->size_class(k); }

uintptr_t header_of(void* object)
{
    uintptr_t h;
    std::memcpy(&h, static_cast<char*>(object) - cache::header_size, sizeof h);
    return h;
}

// Turns the cache's debug lines on for the test's life.
struct debug_on_t {
    debug_on_t() { cache::debug = true; }
    ~debug_on_t() { cache::debug = false; }
};

// The "cache: object %p <what> ..." records of a capture, as their <what>.
strings cache_actions(const log_capture& capture)
{
    strings out;
    for (const auto& text : capture.texts()) {
        if (text.rfind("cache: object ", 0) != 0)
            continue;
        const size_t at = text.find(' ', 14);
        out.push_back(text.substr(at + 1, 5));
    }
    return out;
}

}  // namespace

TEST(RequestCache, SizeClasses)
{
    struct case_t {
        size_t size;
        uintptr_t header;  // the class size, or the rounded size when oversize
        int index;         // -1: oversize
    } cases[] = {{0, 4, 0}, {1, 4, 0}, {4, 4, 0}, {5, 8, 1}, {8, 8, 1}, {9, 12, 2},
                 {255, 256, 63}, {256, 256, 63}, {257, 260, -1}, {1000, 1000, -1}, {1001, 1004, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        uint64_t before[cache::class_count];
        for (size_t k = 0; k < cache::class_count; ++k)
            before[k] = size_class(k).requests;
        void* p = cache_t::get_block(c.size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_EQ(header_of(p), c.header);
        std::memset(p, 0xA5, c.size);
        for (size_t k = 0; k < cache::class_count; ++k) {
            EXPECT_EQ(size_class(k).requests - before[k], static_cast<int>(k) == c.index ? 1u : 0u) << k;
        }
        cache_t::put_block(p);
    }
    cache_t::put_block(nullptr);
}

TEST(RequestCache, ReleasedBlocksComeBackAndOversizeOnesAreNeverKept)
{
    debug_on_t on;
    log_capture capture;
    auto& sc = size_class(30);  // 121..124 bytes
    const uint32_t cached = sc.cached;
    const uint64_t reused = sc.reused;

    void* first = cache_t::get_block(124);
    cache_t::put_block(first);
    EXPECT_EQ(sc.cached, cached + 1);
    void* again = cache_t::get_block(121);  // any size of the class
    EXPECT_EQ(again, first);
    EXPECT_EQ(header_of(again), 124u);
    EXPECT_EQ(sc.reused, reused + 1);
    cache_t::put_block(again);

    void* big = cache_t::get_block(300);
    cache_t::put_block(big);
    const strings expected = cached == 0 ? strings{"alloc", "cache", "reuse", "cache", "pure ", "dropd"}
                                         : strings{"reuse", "cache", "reuse", "cache", "pure ", "dropd"};
    EXPECT_EQ(cache_actions(capture), expected);
    const auto texts = capture.texts();
    ASSERT_GE(texts.size(), 6u);
    char line[128];
    std::snprintf(line, sizeof line, "cache: object %p reuse (%d entries, %p bytes)", again,
                  static_cast<int>(cached), reinterpret_cast<void*>(121));
    EXPECT_EQ(texts[2], line);
    std::snprintf(line, sizeof line, "cache: object %p pure  (%p bytes)", big, reinterpret_cast<void*>(300));
    EXPECT_EQ(texts[4], line);
    std::snprintf(line, sizeof line, "cache: object %p dropd (%p bytes)", big, reinterpret_cast<void*>(300));
    EXPECT_EQ(texts[5], line);
}

TEST(RequestCache, AFullClassFreesWhatItCannotKeep)
{
    auto& sc = size_class(59);  // 237..240 bytes, used by nothing else here
    ASSERT_EQ(sc.cached, 0u);
    std::vector<void*> blocks(cache::class_limit + 1);
    for (auto& b : blocks)
        b = cache_t::get_block(240);
    for (size_t i = 0; i < cache::class_limit; ++i)
        cache_t::put_block(blocks[i]);
    EXPECT_EQ(sc.cached, cache::class_limit) << "the 10000th block is still kept";
    EXPECT_EQ(sc.freed, 0u);
    {
        debug_on_t on;
        log_capture capture;
        cache_t::put_block(blocks.back());
        EXPECT_EQ(cache_actions(capture), strings{"freed"});
    }
    EXPECT_EQ(sc.freed, 1u);
    EXPECT_EQ(sc.cached, cache::class_limit);
    EXPECT_EQ(sc.list_length(), cache::class_limit);
    EXPECT_EQ(sc.entries, static_cast<int32_t>(cache::class_limit));
}

TEST(RequestCache, StatisticsReportClassesInUse)
{
    cache_t::put_block(cache_t::get_block(17));  // class 4
    cache_t::put_block(cache_t::get_block(600));  // oversize: in no class
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t, int64_t, uint64_t>> seen;
    cache::g_cache->statistics([&](uint64_t size, uint64_t requests, uint64_t reused, int64_t entries, uint64_t freed) {
        seen.emplace_back(size, requests, reused, entries, freed);
    });
    ASSERT_FALSE(seen.empty());
    bool found = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto& [size, requests, reused, entries, freed] = seen[i];
        EXPECT_GT(requests, 0u);
        if (i) {
            EXPECT_LT(std::get<0>(seen[i - 1]), size);
        }
        const size_t k = size / 4 - 1;
        EXPECT_EQ(requests, size_class(k).requests);
        EXPECT_EQ(reused, size_class(k).reused);
        EXPECT_EQ(entries, size_class(k).entries);
        EXPECT_EQ(freed, size_class(k).freed);
        found |= size == 20;
    }
    EXPECT_TRUE(found);
    EXPECT_THROW(cache::g_cache->statistics({}), std::bad_function_call);
}

// Eight threads take and return blocks of one class; each writes its mark
// into the block it holds and checks it before returning it, so a block handed
// to two threads at once shows. At rest every block is accounted for.
TEST(RequestCache, ConcurrentUseOfOneClassLosesNoBlock)
{
    constexpr int threads = 8;
    constexpr int rounds = 1000000;
    auto& sc = size_class(40);  // 161..164 bytes
    const uint64_t requests = sc.requests, reused = sc.reused, freed = sc.freed;
    const uint32_t cached = sc.cached;
    std::vector<std::thread> workers;
    std::vector<int> clashes(threads);
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t, &clashes] {
            void* held[3];
            for (int i = 0; i < rounds; i += 3) {
                for (auto& p : held) {
                    p = cache_t::get_block(161 + (i % 4));
                    const uint64_t mark = (uint64_t(t) << 32) | unsigned(i);
                    std::memcpy(p, &mark, sizeof mark);
                }
                for (auto* p : held) {
                    uint64_t mark;
                    std::memcpy(&mark, p, sizeof mark);
                    clashes[t] += (mark >> 32) != uint64_t(t);
                    cache_t::put_block(p);
                }
            }
        });
    for (auto& w : workers)
        w.join();
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(clashes[t], 0) << "thread " << t;
    }
    const uint64_t asked = sc.requests - requests;
    const uint64_t allocated = asked - (sc.reused - reused);
    EXPECT_EQ(asked, uint64_t(threads) * 3 * ((rounds + 2) / 3));
    EXPECT_EQ(sc.cached, sc.list_length());
    EXPECT_EQ(cached + allocated - (sc.freed - freed), sc.cached) << "every block is cached again or freed";
    EXPECT_EQ(sc.entries, static_cast<int32_t>(sc.cached));
    EXPECT_EQ(sc.head.load() == 1, sc.cached == 0);
}

CHILD_TEST(RequestCache, SwitchedOff)
{
    ASSERT_FALSE(cache::enabled);
    debug_on_t on;
    log_capture capture;
    for (size_t size : {0, 4, 100, 256, 257, 5000}) {
        void* p = cache_t::get_block(size);
        std::memset(p, 0, size);
        cache_t::put_block(p);
    }
    cache_t::put_block(nullptr);
    EXPECT_TRUE(cache_actions(capture).empty());
    bool reported = false;
    cache::g_cache->statistics([&](uint64_t, uint64_t, uint64_t, int64_t, uint64_t) { reported = true; });
    EXPECT_FALSE(reported);
}

CHILD_TEST(RequestCache, SwitchedOn) { EXPECT_TRUE(cache::enabled); }

TEST(RequestCache, Switch)
{
    const std::string none = "ZRVCSD_ENVVAR_FILE=/nonexistent/envvars.conf";
    const auto off = run_child("RequestCache.SwitchedOff", {none, "ZRVCSD_NO_REQUEST_CACHE=0"});
    EXPECT_EQ(off.status, 0) << off.errors;
    const auto on = run_child("RequestCache.SwitchedOn", {none});
    EXPECT_EQ(on.status, 0) << on.errors;
}
