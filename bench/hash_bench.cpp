// Digest throughput over 32 KiB blocks: the runtime's digest objects against
// the crypto library's EVP calls measured in the same run (counter "ratio" =
// ours / EVP), and against `openssl speed -evp NAME -bytes 32768` run once per
// digest in the same process (counter "speed_ratio" = ours / openssl speed).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "runtime/crypto/hash.hpp"
#include "tool_timing.hpp"

namespace {

constexpr size_t block = 32768;
constexpr int blocks_per_round = 256;  // 8 MiB

// Bytes per second that `openssl speed` reports for the digest over 32 KiB blocks.
double openssl_speed(const char* name)
{
    return bench_support::openssl_speed(std::string("-evp ") + name + " -bytes 32768 -seconds 1");
}

template <class Digest>
void digest_vs_evp(benchmark::State& state, const EVP_MD* (*method)(), const char* name)
{
    static std::map<std::string, double> speeds;  // the tool runs once per digest, not once per trial
    const auto known = speeds.find(name);
    const double speed = known != speeds.end() ? known->second : speeds[name] = openssl_speed(name);
    const std::string data(block, 'z');
    double ours = 0, evp = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        Digest d;
        for (int i = 0; i < blocks_per_round; ++i)
            d.update(data);
        benchmark::DoNotOptimize(d.finalize().raw_digest());
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char out[EVP_MAX_MD_SIZE];
        EVP_DigestInit_ex(ctx, method(), nullptr);
        for (int i = 0; i < blocks_per_round; ++i)
            EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, nullptr);
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
        evp += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double bytes = double(state.iterations()) * blocks_per_round * block;
    state.counters["ours_MBps"] = bytes / ours / 1e6;
    state.counters["evp_MBps"] = bytes / evp / 1e6;
    state.counters["ratio"] = evp / ours;
    state.counters["speed_MBps"] = speed / 1e6;
    state.counters["speed_ratio"] = speed > 0 ? (bytes / ours) / speed : 0;
}

void md5(benchmark::State& state) { digest_vs_evp<runtime::hash::md5_t>(state, EVP_md5, "md5"); }
void sha1(benchmark::State& state) { digest_vs_evp<runtime::hash::sha1_t>(state, EVP_sha1, "sha1"); }
void sha256(benchmark::State& state) { digest_vs_evp<runtime::hash::sha256_t>(state, EVP_sha256, "sha256"); }
void sha512(benchmark::State& state) { digest_vs_evp<runtime::hash::sha512_t>(state, EVP_sha512, "sha512"); }

}  // namespace

BENCHMARK(md5)->Unit(benchmark::kMillisecond);
BENCHMARK(sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(sha512)->Unit(benchmark::kMillisecond);
