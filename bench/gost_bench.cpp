// GOST 28147-89 cipher, GOST R 34.11-94 digest and R 34.10-2001 signatures
// against bare EVP loops over the same engine methods in the same run
// ("ratio": our time over the bare loop's, 1 = equal). `openssl speed` of
// OpenSSL 3.0 fetches only provider algorithms, so it cannot time the
// engine's methods for reference.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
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

// Best time of `f`, run for about a fifth of a second (at least five times).
double seconds_of(const std::function<void()>& f)
{
    double best = 1e9, total = 0;
    for (int i = 0; i < 5 || total < 0.2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, t);
        total += t;
    }
    return best;
}

// Runs `ours` per iteration; "ratio" against the best time of `anchor`.
void compare(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& anchor,
             int64_t bytes)
{
    const double anchor_time = seconds_of(anchor);
    double best = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ours();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["ratio"] = best / anchor_time;
    if (bytes)
        state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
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
        state, [&] { cipher.encrypt(data().data(), out.data(), block_size); },
        [&] {
            int n = 0;
            EVP_CipherUpdate(bare, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(data().data()), int(block_size));
        },
        block_size);
    EVP_CIPHER_CTX_free(bare);
}
BENCHMARK(BM_cipher_encrypt);

void BM_digest(benchmark::State& state)
{
    unsigned char out[32];
    binding();
    compare(
        state, [&] { runtime::hash::gost_t::compute(data().data(), block_size, out); },
        [&] {
            unsigned int n = 0;
            EVP_Digest(data().data(), block_size, out, &n, binding().digest(), binding().engine());
        },
        block_size);
}
BENCHMARK(BM_digest);

void BM_sign(benchmark::State& state)
{
    binding();
    runtime::security::gost_signature_t key;
    key.generate();
    uint32_t digest[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8], s[8];
    EVP_PKEY_CTX* bare = EVP_PKEY_CTX_new(key.evp_pkey(), binding().engine());
    EVP_PKEY_sign_init(bare);
    compare(
        state, [&] { key.sign(digest, r, s); },
        [&] {
            unsigned char sig[64];
            size_t n = sizeof sig;
            EVP_PKEY_sign(bare, sig, &n, reinterpret_cast<const unsigned char*>(digest), 32);
        },
        0);
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_CTX_free(bare);
}
BENCHMARK(BM_sign);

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
        state, [&] { benchmark::DoNotOptimize(key.verify(digest, r, s)); },
        [&] { EVP_PKEY_verify(bare, sig, n, reinterpret_cast<const unsigned char*>(digest), 32); }, 0);
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    EVP_PKEY_CTX_free(bare);
}
BENCHMARK(BM_verify);

}  // namespace
