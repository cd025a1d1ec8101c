// Base64 over 64 MiB: encoding against `base64 -w0`, decoding against
// `base64 -d`, each tool timed in the same run (counter "ratio" = tool time /
// our time). The tool's times include starting it and file I/O.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "runtime/crypto/base64.hpp"
#include "tool_timing.hpp"

namespace {

using namespace bench_support;

void encode_vs_coreutils(benchmark::State& state)
{
    const std::string plain = scratch_file("plain");
    write_file(plain, bench_data());
    double ours = 0, tool = 0;
    for (auto _ : state) {
        std::string out;
        ours += seconds_of([&] { runtime::base64::encode(bench_data(), out); });
        benchmark::DoNotOptimize(out.data());
        tool += timed_command("base64 -w0 " + plain + " >/dev/null");
    }
    unlink(plain.c_str());
    state.counters["ours_MBps"] = double(state.iterations()) * bench_data().size() / ours / 1e6;
    state.counters["ratio"] = tool / ours;
}

void decode_vs_coreutils(benchmark::State& state)
{
    std::string text;
    runtime::base64::encode(bench_data(), text);
    const std::string encoded = scratch_file("encoded");
    write_file(encoded, text);
    double ours = 0, tool = 0;
    for (auto _ : state) {
        std::string out;
        runtime::lstr_t view(text);
        ours += seconds_of([&] { runtime::base64::decode(view, out); });
        benchmark::DoNotOptimize(out.data());
        tool += timed_command("base64 -d " + encoded + " >/dev/null");
    }
    unlink(encoded.c_str());
    state.counters["ours_MBps"] = double(state.iterations()) * bench_data().size() / ours / 1e6;
    state.counters["ratio"] = tool / ours;
}

}  // namespace

BENCHMARK(encode_vs_coreutils)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_vs_coreutils)->Iterations(3)->Unit(benchmark::kMillisecond);
