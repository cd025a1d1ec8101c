// LZMA over 64 MiB of text-like data: compression against `lzma_alone e` with
// the same properties, decompression against `xz --format=lzma -dc`, each tool
// timed in the same run on the same bytes (counter "ratio" = our time / the
// tool's; below 1 means ours is faster). The tools' times include starting
// them and file I/O.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "runtime/compress/lzma.hpp"
#include "tool_timing.hpp"

namespace {

using namespace bench_support;

void compress_vs_lzma_alone(benchmark::State& state)
{
    const std::string plain = scratch_file("plain"), packed = scratch_file("plain.lzma");
    write_file(plain, bench_data());
    double ours = 0, tool = 0;
    size_t out_size = 0;
    for (auto _ : state) {
        std::string out;
        ours += seconds_of([&] { runtime::lzma::compress(bench_data().data(), bench_data().size(), out); });
        out_size = out.size();
        tool += timed_command("lzma_alone e -d24 -lc3 -lp0 -pb2 -fb32 -mfbt4 -mc32 -a1 " + plain + " " + packed +
                              " >/dev/null 2>&1");
    }
    unlink(plain.c_str());
    unlink(packed.c_str());
    state.counters["ours_MBps"] = double(state.iterations()) * bench_data().size() / ours / 1e6;
    state.counters["ratio"] = ours / tool;
    state.counters["packed_pct"] = 100.0 * out_size / bench_data().size();
}

void expand_vs_xz(benchmark::State& state)
{
    std::string image;
    runtime::lzma::compress(bench_data().data(), bench_data().size(), image);
    const std::string packed = scratch_file("packed.lzma");
    write_file(packed, image);
    double ours = 0, tool = 0;
    for (auto _ : state) {
        std::string out;
        ours += seconds_of([&] { runtime::lzma::expand(image.data(), image.size(), out); });
        benchmark::DoNotOptimize(out.data());
        tool += timed_command("xz --format=lzma -dc " + packed + " >/dev/null");
    }
    unlink(packed.c_str());
    state.counters["ours_MBps"] = double(state.iterations()) * bench_data().size() / ours / 1e6;
    state.counters["ratio"] = ours / tool;
}

}  // namespace

BENCHMARK(compress_vs_lzma_alone)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(expand_vs_xz)->Iterations(3)->Unit(benchmark::kMillisecond);
