#include "runtime/system/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <openssl/rand.h>

#include "runtime/threads/atomic.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/debug/monitoring.hpp"

namespace rnd = runtime::random;

TEST(Random, MixInOwnWidth)
{
    EXPECT_EQ(rnd::mix(uint32_t{1}), 1u ^ (1u << 7) ^ (1u << 17) ^ (1u << 21) ^ (1u << 27));
    EXPECT_EQ(rnd::mix(uint32_t{0x80000000}), 0x80000000u);
    EXPECT_EQ(rnd::mix(uint64_t{1} << 40), (uint64_t{1} << 40) ^ (uint64_t{1} << 47) ^ (uint64_t{1} << 57) ^
                                               (uint64_t{1} << 61));
}

TEST(Random, DrawsDifferBetweenCallsAndThreads)
{
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(rnd::next_u32());
    EXPECT_GT(seen.size(), 60u);
    std::vector<uint8_t> a(64), b(64);
    std::thread t([&] { rnd::fill(a.data(), a.size()); });
    t.join();
    rnd::fill(b.data(), b.size());
    EXPECT_NE(a, b);
    rnd::add_seed("abc", 3);
    rnd::stir(runtime::lstr_t("more"));
    rnd::reseed();
    (void)rnd::next_u8();
}

TEST(Random, StatisticsOnlyWhileMeasuring)
{
    const uint64_t calls = runtime::atomic_load64(&rnd::stat::calls);
    const uint64_t entropy = runtime::atomic_load64(&rnd::stat::calls_entropy);
    (void)rnd::next_u32();
    rnd::add_entropy();
    EXPECT_EQ(runtime::atomic_load64(&rnd::stat::calls), calls);
    EXPECT_EQ(runtime::atomic_load64(&rnd::stat::calls_entropy), entropy);

    runtime::monitoring::set_measuring(true);
    (void)rnd::next_u32();
    uint8_t buf[16];
    rnd::fill(buf, sizeof buf);
    rnd::add_entropy();
    rnd::reseed();
    runtime::monitoring::set_measuring(false);
    EXPECT_EQ(runtime::atomic_load64(&rnd::stat::calls), calls + 2);
    EXPECT_EQ(runtime::atomic_load64(&rnd::stat::calls_entropy), entropy + 2);

    // A fresh thread seeds itself once, counted as a seeding call.
    runtime::monitoring::set_measuring(true);
    std::thread([] { (void)rnd::next_u8(); }).join();
    runtime::monitoring::set_measuring(false);
    EXPECT_EQ(runtime::atomic_load64(&rnd::stat::calls_entropy), entropy + 3);
}

TEST(Random, ScopeAddsThreadTimeOnlyWhenActive)
{
    uint64_t counter = 0;
    {
        runtime::monitoring::scope_t idle(&counter);
        EXPECT_FALSE(idle.active);
        EXPECT_EQ(idle.start, 0u);
    }
    {
        runtime::monitoring::scope_t forced(&counter, true);
        EXPECT_TRUE(forced.active);
        volatile uint64_t spin = 0;
        for (int i = 0; i < 2000000; ++i)
            spin = spin + 1;
    }
    EXPECT_GT(counter, 0u);
}

namespace {

int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

}  // namespace

TEST(Random, GeneratorFailureRaises)
{
    RAND_METHOD failing{};
    failing.bytes = failing_bytes;
    failing.status = failing_status;
    const RAND_METHOD* original = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    uint8_t buf[8];
    EXPECT_THROW(rnd::fill(buf, sizeof buf), exceptions_namespace::api_exception::shell);
    EXPECT_THROW(rnd::next_u8(), exceptions_namespace::api_exception::shell);
    EXPECT_THROW(rnd::next_u32(), exceptions_namespace::api_exception::shell);
    RAND_set_rand_method(original);
    EXPECT_NO_THROW(rnd::fill(buf, sizeof buf));
}
