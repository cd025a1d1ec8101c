// The request object cache and the request queue next to their anchors,
// measured in the same run:
// - get_block/put_block of 64 to 128-byte blocks against glibc malloc/free,
//   on one thread and on eight (16 blocks held at a time, sizes cycling);
// - building, appending and releasing 10^6 one-request queues of 32-byte
//   copies against std::make_shared<std::string> into a std::list.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "network/queue/requests.hpp"

namespace {

constexpr int held = 16;

size_t block_size(int i) { return 64 + (i * 17) % 65; }

template <typename Get, typename Put>
void get_put_rounds(benchmark::State& state, Get&& get, Put&& put)
{
    void* blocks[held];
    int round = 0;
    for (auto _ : state) {
        for (int i = 0; i < held; ++i) {
            blocks[i] = get(block_size(round + i));
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (int i = 0; i < held; ++i)
            put(blocks[i]);
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * held);
}

void BM_CacheGetPut(benchmark::State& state)
{
    get_put_rounds(state, [](size_t n) { return network::queue::cache::cache::get_block(n); },
                   [](void* p) { network::queue::cache::cache::put_block(p); });
}

void BM_MallocFree(benchmark::State& state)
{
    get_put_rounds(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_CacheGetPut)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();

constexpr int queue_count = 1000000;
const char text32[] = "0123456789abcdef0123456789abcdef";

void BM_OneRequestQueues(benchmark::State& state)
{
    for (auto _ : state) {
        network::request_queue all;
        for (int i = 0; i < queue_count; ++i)
            all.append(network::impl::make_request_from_cloned_data(text32, 32));
        benchmark::DoNotOptimize(all.head());
    }
    state.SetItemsProcessed(state.iterations() * queue_count);
}

void BM_SharedStringList(benchmark::State& state)
{
    for (auto _ : state) {
        std::list<std::shared_ptr<std::string>> all;
        for (int i = 0; i < queue_count; ++i)
            all.push_back(std::make_shared<std::string>(text32, 32));
        benchmark::DoNotOptimize(all.front().get());
    }
    state.SetItemsProcessed(state.iterations() * queue_count);
}

BENCHMARK(BM_OneRequestQueues)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedStringList)->Unit(benchmark::kMillisecond);

}  // namespace
