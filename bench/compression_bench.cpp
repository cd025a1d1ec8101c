// zlib unpack against zlib's own uncompress, brotli compression and
// decompression against the brotli command at the same quality and window
// (process start included). Each benchmark runs both sides once per iteration
// on the same bytes; "ratio" = our time / the anchor's (below 1 is faster).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <zlib.h>

#include <chrono>
#include <functional>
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

double seconds_of(const std::function<void()>& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_command(benchmark::State& state, const std::string& command)
{
    if (std::system(command.c_str()) != 0)
        state.SkipWithError("command failed");
}

// Both sides once per iteration; one ratio of the summed times.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& anchor)
{
    double ours_time = 0, anchor_time = 0;
    for (auto _ : state) {
        ours_time += seconds_of(ours);
        anchor_time += seconds_of(anchor);
    }
    state.counters["ratio"] = ours_time / anchor_time;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(sample().size()));
}

void BM_unpack_vs_uncompress(benchmark::State& state)
{
    std::string theirs(sample().size(), '\0');
    compare(
        state,
        [] {
            runtime::z_stream_t z;
            benchmark::DoNotOptimize(z.unpack(runtime::lstr_t(zlib_packed())));
        },
        [&] {
            uLongf size = theirs.size();
            uncompress(reinterpret_cast<Bytef*>(theirs.data()), &size,
                       reinterpret_cast<const Bytef*>(zlib_packed().data()), zlib_packed().size());
            benchmark::DoNotOptimize(theirs.data());
        });
}
BENCHMARK(BM_unpack_vs_uncompress)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_brotli_compress_q9_vs_command(benchmark::State& state)
{
    const std::string file = scratch_file("plain", sample());
    const std::string command = "brotli -q 9 -w 22 -f -o " + file + ".br " + file;
    runtime::brotli_t brotli(9, 0);
    std::string out;
    compare(
        state,
        [&] {
            brotli.compress(runtime::lstr_t(sample()), out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { run_command(state, command); });
    state.counters["packed"] = double(sample().size()) / double(out.size());
}
BENCHMARK(BM_brotli_compress_q9_vs_command)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_brotli_decompress_vs_command(benchmark::State& state)
{
    runtime::brotli_t brotli(9, 0);
    std::string packed, out;
    brotli.compress(runtime::lstr_t(sample()), packed);
    const std::string file = scratch_file("packed.br", packed);
    const std::string command = "brotli -d -f -o " + file + ".out " + file;
    compare(
        state,
        [&] {
            brotli.decompress(runtime::lstr_t(packed), sample().size(), out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { run_command(state, command); });
}
BENCHMARK(BM_brotli_decompress_vs_command)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
