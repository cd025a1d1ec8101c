// zlib unpack against zlib's own uncompress (anchor, same data, same run),
// with Python's zlib.decompress measured once on the same bytes for reference;
// brotli compression and decompression against the brotli command at the same
// quality and window.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/compress/brotli.hpp"
#include "runtime/compress/zstream.hpp"

namespace {

const std::string& sample()
{
    static const std::string text = [] {
        std::string t;
        unsigned seed = 12345;
        while (t.size() < (8u << 20)) {
            seed = seed * 1103515245 + 12345;
            t += "record " + std::to_string(seed % 100000) + " status=ok path=/var/lib/item" +
                 std::to_string(seed % 977) + "\n";
        }
        return t;
    }();
    return text;
}

const std::string& zlib_packed()
{
    static const std::string packed = [] {
        uLongf size = compressBound(sample().size());
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(sample().data()),
                  sample().size(), 6);  // Python's zlib.compress default level
        out.resize(size);
        return out;
    }();
    return packed;
}

const std::string& scratch_file(const char* name, const std::string& content)
{
    struct scratch_t {
        std::string dir;
        scratch_t()
        {
            char pattern[] = "/tmp/zv-bench-XXXXXX";
            dir = mkdtemp(pattern) ? pattern : "/tmp";
        }
        ~scratch_t()
        {
            std::error_code ec;
            if (dir != "/tmp")
                std::filesystem::remove_all(dir, ec);
        }
    };
    static scratch_t scratch;
    const std::string& dir = scratch.dir;
    static std::string last;
    last = dir + "/" + name;
    std::ofstream(last, std::ios::binary) << content;
    return last;
}

double seconds_of(const std::function<void()>& f, int repeat = 3)
{
    double best = 1e9;
    for (int i = 0; i < repeat; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Runs a command per iteration and reports its wall time as the iteration time.
void time_command(benchmark::State& state, const std::string& command)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("command failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void zlib_uncompress_once()
{
    static std::string out(sample().size(), '\0');
    uLongf size = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(zlib_packed().data()),
               zlib_packed().size());
    benchmark::DoNotOptimize(out.data());
}

// "ratio": our time over zlib's uncompress time on the same data (1 = equal).
void BM_unpack(benchmark::State& state)
{
    const double anchor = seconds_of(zlib_uncompress_once);
    double ours = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        runtime::z_stream_t z;
        benchmark::DoNotOptimize(z.unpack(runtime::lstr_t(zlib_packed())));
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["ratio"] = ours / anchor;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_unpack)->Unit(benchmark::kMillisecond);

void BM_zlib_uncompress_anchor(benchmark::State& state)
{
    for (auto _ : state)
        zlib_uncompress_once();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_zlib_uncompress_anchor)->Unit(benchmark::kMillisecond);

// Python's zlib.decompress on the same bytes, timed inside python3 (best of 5).
void BM_python_zlib_decompress_reference(benchmark::State& state)
{
    const std::string& file = scratch_file("packed.z", zlib_packed());
    const std::string command = "/usr/bin/python3 -c \"import zlib,timeit,sys; d=open(sys.argv[1],'rb').read(); "
                                "print(min(timeit.repeat(lambda: zlib.decompress(d), number=1, repeat=5)))\" " +
                                file;
    double seconds = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &seconds) != 1)
            seconds = 0;
        pclose(p);
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = seconds > 0 ? double(sample().size()) / seconds / 1e6 : 0;
}
BENCHMARK(BM_python_zlib_decompress_reference)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// "ratio": our time over the brotli command's (process start included);
// "packed": compression ratio.
void BM_brotli_compress_q9(benchmark::State& state)
{
    const std::string file = scratch_file("plain", sample());
    const std::string command = "brotli -q 9 -w 22 -f -o " + file + ".br " + file;
    const double anchor = seconds_of([&] {
        if (std::system(command.c_str()) != 0)
            std::abort();
    }, 1);
    runtime::brotli_t brotli(9, 0);
    std::string out;
    double ours = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        brotli.compress(runtime::lstr_t(sample()), out);
        benchmark::DoNotOptimize(out.data());
        ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["ratio"] = ours / anchor;
    state.counters["packed"] = double(sample().size()) / double(out.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_brotli_compress_q9)->Unit(benchmark::kMillisecond)->Iterations(3);

// The brotli command at the same quality and window, process start included.
void BM_brotli_command_q9_anchor(benchmark::State& state)
{
    const std::string file = scratch_file("plain", sample());
    time_command(state, "brotli -q 9 -w 22 -f -o " + file + ".br " + file);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_brotli_command_q9_anchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_brotli_decompress(benchmark::State& state)
{
    runtime::brotli_t brotli(9, 0);
    std::string packed, out;
    brotli.compress(runtime::lstr_t(sample()), packed);
    for (auto _ : state) {
        brotli.decompress(runtime::lstr_t(packed), sample().size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_brotli_decompress)->Unit(benchmark::kMillisecond);

void BM_brotli_command_decompress_anchor(benchmark::State& state)
{
    runtime::brotli_t brotli(9, 0);
    std::string packed;
    brotli.compress(runtime::lstr_t(sample()), packed);
    const std::string file = scratch_file("packed.br", packed);
    time_command(state, "brotli -d -f -o " + file + ".out " + file);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}
BENCHMARK(BM_brotli_command_decompress_anchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
