// GOST 28147-89 cipher, GOST R 34.11-94 digest and R 34.10-2001 signatures;
// "ratio" is our time over the anchor's for the same number of runs on the
// same bytes (below 1 is faster). The cipher and the digest are anchored on
// `openssl speed -provider default -provider gostprov` (its run count and CPU
// seconds, ours timed in CPU seconds too); without that provider, and for the
// signatures, which `openssl speed` does not time for GOST, the anchor is a
// bare EVP loop over the engine's methods (the label says which).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <string>

#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/crypto/hash_gost.hpp"

namespace {

const size_t block_size = 64 * 1024;

const std::string& data()
{
    static const std::string d(block_size, 'x');
    return d;
}

runtime::gost::engine::impl_t& binding()
{
    runtime::gost::engine::create();
    return runtime::gost::engine::instance();
}

double cpu_seconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of `runs` calls of `f`.
double seconds_of(long runs, const std::function<void()>& f)
{
    const double start = cpu_seconds();
    for (long i = 0; i < runs; ++i)
        f();
    return cpu_seconds() - start;
}

struct speed_t {
    long runs = 0;
    double seconds = 0;
};

// One second of `openssl speed` on blocks of block_size bytes (its "+R:" line,
// written to standard error); runs 0 when the provider or the algorithm is
// missing.
speed_t openssl_speed(const char* algorithm)
{
    const std::string command = std::string("openssl speed -provider default -provider gostprov -mr -seconds 1 "
                                            "-bytes ") + std::to_string(block_size) + " -evp " + algorithm +
                                " 2>&1";
    speed_t out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p)) {
            char name[64];
            long runs = 0;
            double seconds = 0;
            if (std::sscanf(line, "+R:%ld:%63[^:]:%lf", &runs, name, &seconds) == 3 && runs > 0 && seconds > 0)
                out = {runs, seconds};
        }
        pclose(p);  // its status is lost where the runtime reaps children itself
    }
    return out;
}

// Times `ours` for the anchor's runs; the anchor is `openssl speed` of
// `algorithm` when it answers, else `bare` for as many runs.
void compare(benchmark::State& state, const char* algorithm, const std::function<void()>& ours,
             const std::function<void()>& bare, long default_runs, int64_t bytes)
{
    speed_t anchor = algorithm ? openssl_speed(algorithm) : speed_t{};
    const bool with_speed = anchor.runs > 0;
    if (!with_speed)
        anchor.runs = default_runs;
    double ours_time = 0, anchor_time = 0;
    for (auto _ : state) {
        ours_time += seconds_of(anchor.runs, ours);
        anchor_time += with_speed ? anchor.seconds : seconds_of(anchor.runs, bare);
    }
    state.SetLabel(with_speed ? std::string("anchor: openssl speed ") + algorithm : "anchor: bare EVP loop");
    state.counters["runs"] = double(anchor.runs);
    state.counters["ratio"] = ours_time / anchor_time;
    if (bytes)
        state.SetBytesProcessed(int64_t(state.iterations()) * anchor.runs * bytes);
}

void BM_cipher_encrypt(benchmark::State& state)
{
    static std::string out(block_size, '\0');
    binding();
    runtime::gost::cipher_t cipher;
    cipher.init("bench key", size_t(-1), 1, 2);
    EVP_CIPHER_CTX* bare = EVP_CIPHER_CTX_new();
    unsigned char key[32] = {1}, iv[8] = {2};
    EVP_CipherInit_ex(bare, binding().cipher(), binding().engine(), nullptr, nullptr, 1);
    runtime::gost::engine::impl_t::set_params(bare);
    EVP_CipherInit_ex(bare, nullptr, nullptr, key, iv, 1);
    compare(
        state, "gost89", [&] { cipher.encrypt(data().data(), out.data(), block_size); },
        [&] {
            int n = 0;
            EVP_CipherUpdate(bare, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(data().data()), int(block_size));
        },
        500, block_size);
    EVP_CIPHER_CTX_free(bare);
}
BENCHMARK(BM_cipher_encrypt)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_digest(benchmark::State& state)
{
    unsigned char out[32];
    binding();
    compare(
        state, "md_gost94", [&] { runtime::hash::gost_t::compute(data().data(), block_size, out); },
        [&] {
            unsigned int n = 0;
            EVP_Digest(data().data(), block_size, out, &n, binding().digest(), binding().engine());
        },
        300, block_size);
}
BENCHMARK(BM_digest)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_sign(benchmark::State& state)
{
    binding();
    runtime::security::gost_signature_t key;
    key.generate();
    uint32_t digest[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
    EVP_PKEY_CTX* bare = EVP_PKEY_CTX_new(key.evp_pkey(), binding().engine());
    EVP_PKEY_sign_init(bare);
    compare(
        state, nullptr, [&] { key.sign(digest, r, s); },
        [&] {
            unsigned char sig[64];
            size_t n = sizeof sig;
            EVP_PKEY_sign(bare, sig, &n, reinterpret_cast<const unsigned char*>(digest), 32);
        },
        2000, 0);
    EVP_PKEY_CTX_free(bare);
}
BENCHMARK(BM_sign)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_verify(benchmark::State& state)
{
    binding();
    runtime::security::gost_signature_t key;
    key.generate();
    uint32_t digest[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
    key.sign(digest, r, s);
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_PKEY_CTX* bare = EVP_PKEY_CTX_new(key.evp_pkey(), binding().engine());
    EVP_PKEY_sign_init(bare);
    EVP_PKEY_sign(bare, sig, &n, reinterpret_cast<const unsigned char*>(digest), 32);
    EVP_PKEY_verify_init(bare);
    compare(
        state, nullptr, [&] { benchmark::DoNotOptimize(key.verify(digest, r, s)); },
        [&] { EVP_PKEY_verify(bare, sig, n, reinterpret_cast<const unsigned char*>(digest), 32); }, 1000, 0);
    EVP_PKEY_CTX_free(bare);
}
BENCHMARK(BM_verify)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
