// Base64 over 64 MiB, counter "ratio" = our time / the anchor's time (below 1
// is faster), both sides run the same number of times on the same bytes:
// - encoding and decoding against the crypto library's EVP_EncodeBlock and
//   EVP_DecodeBlock, output into a string of the same size;
// - encoding against `base64 -w0` and decoding against `base64 -d` (the
//   tool's times include starting it and file I/O).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <string>

#include "runtime/crypto/base64.hpp"
#include "tool_timing.hpp"

namespace {

using namespace bench_support;

const std::string& encoded_data()
{
    static const std::string text = [] {
        std::string out;
        runtime::base64::encode(bench_data(), out);
        return out;
    }();
    return text;
}

void report(benchmark::State& state, double ours, double anchor, size_t bytes)
{
    state.counters["ours_MBps"] = double(state.iterations()) * double(bytes) / ours / 1e6;
    state.counters["ratio"] = ours / anchor;
}

void encode_vs_evp(benchmark::State& state)
{
    const std::string& data = bench_data();
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        std::string out;
        ours += seconds_of([&] { runtime::base64::encode(data, out); });
        benchmark::DoNotOptimize(out.data());
        std::string theirs;
        anchor += seconds_of([&] {
            theirs.resize((data.size() + 2) / 3 * 4);
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        });
        benchmark::DoNotOptimize(theirs.data());
        if (out != theirs)
            state.SkipWithError("different text");
    }
    report(state, ours, anchor, data.size());
}

void decode_vs_evp(benchmark::State& state)
{
    const std::string& text = encoded_data();
    double ours = 0, anchor = 0;
    for (auto _ : state) {
        std::string out;
        runtime::lstr_t view(text);
        ours += seconds_of([&] { runtime::base64::decode(view, out); });
        benchmark::DoNotOptimize(out.data());
        std::string theirs;
        int n = 0;
        anchor += seconds_of([&] {
            theirs.resize(text.size() / 4 * 3);
            n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        });
        benchmark::DoNotOptimize(theirs.data());
        // EVP_DecodeBlock counts the padding's zero bytes.
        if (n < 0 || out != theirs.substr(0, out.size()))
            state.SkipWithError("different bytes");
    }
    report(state, ours, anchor, bench_data().size());
}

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
    report(state, ours, tool, bench_data().size());
}

void decode_vs_coreutils(benchmark::State& state)
{
    const std::string encoded = scratch_file("encoded");
    write_file(encoded, encoded_data());
    double ours = 0, tool = 0;
    for (auto _ : state) {
        std::string out;
        runtime::lstr_t view(encoded_data());
        ours += seconds_of([&] { runtime::base64::decode(view, out); });
        benchmark::DoNotOptimize(out.data());
        tool += timed_command("base64 -d " + encoded + " >/dev/null");
    }
    unlink(encoded.c_str());
    report(state, ours, tool, bench_data().size());
}

}  // namespace

BENCHMARK(encode_vs_evp)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_vs_evp)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(encode_vs_coreutils)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_vs_coreutils)->Iterations(3)->Unit(benchmark::kMillisecond);
