// %-quoting of 1 MiB against memcpy of the same 1 MiB, timed in the same
// iterations; the counter "ratio" is quoting time over copying time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/text/quote.hpp"

namespace {

constexpr size_t input_size = 1 << 20;

// Text-like input (letters, blanks, some line ends) or uniformly random bytes.
std::string make_input(bool binary)
{
    std::mt19937 gen(1);
    std::string s(input_size, '\0');
    const char text[] = "abcdefghijklmnopqrstuvwxyz0123456789      ,.\r\n";
    for (char& c : s)
        c = binary ? static_cast<char>(gen()) : text[gen() % (sizeof text - 1)];
    return s;
}

void BM_quote_vs_memcpy(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    const std::string input = make_input(state.range(0) != 0);
    std::vector<char> copy(input_size);
    std::string out;
    out.reserve(3 * input_size);
    double quote_seconds = 0, copy_seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        std::memcpy(copy.data(), input.data(), input_size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        out.clear();
        runtime::quote(input.data(), input.size(), out);
        benchmark::DoNotOptimize(out.data());
        const auto t2 = clock::now();
        copy_seconds += std::chrono::duration<double>(t1 - t0).count();
        const double q = std::chrono::duration<double>(t2 - t1).count();
        quote_seconds += q;
        state.SetIterationTime(q);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input_size));
    state.counters["ratio"] = copy_seconds > 0 ? quote_seconds / copy_seconds : 0;
    state.SetLabel(state.range(0) ? "random bytes" : "text");
}

}  // namespace

BENCHMARK(BM_quote_vs_memcpy)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
