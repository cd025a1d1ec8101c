// TLS engines in one process, client and server handing each other request
// queues: 100 MB each way in 8 KiB requests (the server connection's block
// size), against the negotiated cipher alone.
//
// Anchors, measured in the same run:
//  - RSA / TLS 1.3 (AES-256-GCM): `openssl speed -elapsed -evp aes-256-gcm
//    -bytes 2048` (counter "speed_ratio" = ours / openssl speed);
//  - GOST / TLS 1.2 (28147-89 counter mode with its MAC): the engine's EVP
//    cipher and MAC over 2048-byte records in a bare loop ("evp_ratio"), as
//    openssl speed in 3.0 cannot time engine algorithms.
// Every byte is encrypted by one engine and decrypted by the other, and sent
// in records of 2048 bytes with their own headers and MACs, so a ratio near
// 0.5 means the engines add next to nothing.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/queue/requests.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "tls_fixture.hpp"
#include "tool_timing.hpp"

namespace {

constexpr size_t request_size = 8192;
constexpr size_t total = 100u << 20;  // each way
constexpr size_t record = 2048;
// The GOST engine's EVP_MD_CTRL_SET_KEY (the engine ships no headers).
constexpr int md_ctrl_set_key = EVP_MD_CTRL_ALG_CTRL + 3;

// Bytes per second of the GOST record protection alone: encrypt and MAC.
double gost_evp_rate()
{
    const EVP_CIPHER* cipher = EVP_get_cipherbyname("gost89-cnt");
    const EVP_MD* mac = EVP_get_digestbyname("gost-mac");
    if (!cipher || !mac)
        return 0;
    unsigned char key[32] = {1}, iv[8] = {2}, in[record], out[record], tag[EVP_MAX_MD_SIZE];
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
    size_t done = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed{};
    while (elapsed.count() < 1.0) {
        int n = 0;
        unsigned int t = 0;
        EVP_EncryptUpdate(ctx, out, &n, in, sizeof in);
        EVP_DigestInit_ex(md, mac, nullptr);
        EVP_MD_CTX_ctrl(md, md_ctrl_set_key, sizeof key, key);
        EVP_DigestUpdate(md, out, sizeof out);
        EVP_DigestFinal_ex(md, tag, &t);
        done += sizeof in;
        elapsed = std::chrono::steady_clock::now() - start;
    }
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(ctx);
    return static_cast<double>(done) / elapsed.count();
}

struct pair_t {
    pair_t(const char* leaf)
        : server_ctx(std::make_shared<network::tls::impl::server::context>(
              tls_test::materials().path(std::string(leaf) + ".pem").c_str(),
              tls_test::materials().path(std::string(leaf) + ".key").c_str(), "", "", "")),
          client_ctx(network::tls::make_plain_client_context(0, "")), client(client_ctx->create()),
          server(server_ctx->create())
    {
        network::request_queue to_server, to_client, plain;
        client->handshake();
        client->pending_send(to_server, network::tls::engine::Handshake);
        for (int i = 0; i < 6; ++i) {
            server->decrypt(to_server, plain, to_client);
            client->decrypt(to_client, plain, to_server);
        }
    }
    network::tls::context::shared server_ctx, client_ctx;
    network::tls::engine::shared client, server;
};

// One way: `from` encrypts, `to` decrypts; the plain bytes that arrived.
size_t send_all(network::tls::engine& from, network::tls::engine& to, const std::string& block)
{
    size_t arrived = 0;
    for (size_t sent = 0; sent < total; sent += block.size()) {
        network::request_queue in = network::impl::make_request_from_const_data(block.data(), block.size()), records,
                               plain, back;
        from.encrypt(in, records);
        to.decrypt(records, plain, back);
        arrived += plain.total_size();
    }
    return arrived;
}

void engines(benchmark::State& state, const char* leaf, double anchor, const char* anchor_name)
{
    if (!tls_test::materials().ok()) {
        state.SkipWithError("no certificates");
        return;
    }
    pair_t pair(leaf);
    if (!pair.client->handshake_done()) {
        state.SkipWithError("no handshake");
        return;
    }
    const std::string block(request_size, 'b');
    double seconds = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bytes += send_all(*pair.client, *pair.server, block);
        bytes += send_all(*pair.server, *pair.client, block);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double rate = static_cast<double>(bytes) / seconds;
    state.SetLabel(pair.client->used_cipher());
    state.counters["MB/s"] = rate / 1e6;
    state.counters["anchor_MB/s"] = anchor / 1e6;
    state.counters[anchor_name] = anchor > 0 ? rate / anchor : 0;
}

void BM_TlsEnginesRsa(benchmark::State& state)
{
    static const double speed = bench_support::openssl_speed("-elapsed -evp aes-256-gcm -bytes 2048 -seconds 1");
    engines(state, "rsa_srv", speed, "speed_ratio");
}

void BM_TlsEnginesGost(benchmark::State& state)
{
    static const double evp = gost_evp_rate();
    engines(state, "agent", evp, "evp_ratio");
}

}  // namespace

BENCHMARK(BM_TlsEnginesRsa)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsEnginesGost)->Iterations(1)->Unit(benchmark::kMillisecond);
