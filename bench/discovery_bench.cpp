// Discovery request handling next to its anchors, measured in the same run:
// - the responder's name check (UTF-8 decoding and a root collator per call)
//   against strncasecmp on the same ASCII names;
// - the per-source answer budget at 1 and 4,096 tracked sources;
// - walking an address range of a /16 network against a plain counter loop.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <boost/asio/ip/address_v4.hpp>

#include "network/discovery/server.hpp"
#include "network/ip/ranges.hpp"

namespace {

void BM_SameName(benchmark::State& state)
{
    const std::string request = "ZRVCS-SERVER-01";
    const std::u16string name = u"zrvcs-server-01";
    for (auto _ : state)
        benchmark::DoNotOptimize(network::discovery::detail::same_name(request.data(), request.size(), name));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SameName);

void BM_SameNameAnchorStrncasecmp(benchmark::State& state)
{
    const std::string request = "ZRVCS-SERVER-01", name = "zrvcs-server-01";
    for (auto _ : state)
        benchmark::DoNotOptimize(::strncasecmp(request.data(), name.data(), name.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SameNameAnchorStrncasecmp);

void BM_RateLimiter(benchmark::State& state)
{
    const auto sources = static_cast<uint32_t>(state.range(0));
    network::discovery::detail::rate_limiter limiter(network::discovery::answers_per_second, 4096);
    uint32_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(limiter.allow(boost::asio::ip::address_v4(0x0a000000u + (i++ % sources))));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimiter)->Arg(1)->Arg(4096);

void BM_RangeWalk(benchmark::State& state)
{
    network::utils::address_range range("10.1.0.0/16");
    for (auto _ : state) {
        uint64_t n = 0;
        for (range.rewind(); !range.at_end(); range.next())
            ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_RangeWalk);

void BM_RangeWalkAnchorCounter(benchmark::State& state)
{
    for (auto _ : state) {
        uint64_t n = 0;
        for (uint32_t a = 0x0a010000u; a <= 0x0a01ffffu; ++a)
            benchmark::DoNotOptimize(n += a & 1);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_RangeWalkAnchorCounter);

}  // namespace
