// TLS engines in one process, client and server handing each other request
// queues: 100 MB each way in 8 KiB requests (the server connection's block
// size), RSA / TLS 1.3 (AES-256-GCM) and GOST / TLS 1.2 (28147-89 counter
// mode with its MAC).
//
// Anchor, measured in the same run on the same contexts: a bare libssl pair
// over a BIO pair, one SSL_write per request as the engines do, the records
// read back by the other side a record at a time ("ratio": our time over the
// pair's, below 1 is faster; "cpu_ratio": the same of the thread's CPU time).
// A record is written once and read once, as the engines' are (memory BIOs
// would copy it twice more). The two take turns every 4 MiB each way, so
// that both see the same load of the machine.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/queue/requests.hpp"
#include "network/tests/tls_fixture.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "tool_timing.hpp"

namespace {

constexpr size_t request_size = 8192;
constexpr size_t total = 100u << 20;  // each way
constexpr size_t turn = 4u << 20;     // each way, before the other side's turn

// The anchor pair: two SSLs of the engines' contexts over a BIO pair.
class bare_pair_t {
public:
    bare_pair_t(SSL_CTX* client_ctx, SSL_CTX* server_ctx) : client_(SSL_new(client_ctx)), server_(SSL_new(server_ctx))
    {
        BIO* client_end = nullptr;
        BIO* server_end = nullptr;
        BIO_new_bio_pair(&client_end, 65536, &server_end, 65536);
        SSL_set_bio(client_, client_end, client_end);
        SSL_set_bio(server_, server_end, server_end);
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
        for (int i = 0; i < 10 && !(SSL_is_init_finished(client_) && SSL_is_init_finished(server_)); ++i) {
            SSL_do_handshake(client_);
            SSL_do_handshake(server_);
        }
    }
    ~bare_pair_t()
    {
        SSL_free(client_);
        SSL_free(server_);
    }
    bare_pair_t(const bare_pair_t&) = delete;
    bare_pair_t& operator=(const bare_pair_t&) = delete;

    bool ready() const { return SSL_is_init_finished(client_) && SSL_is_init_finished(server_); }
    // `size` bytes both ways, as the engines' run does; the plain bytes that
    // arrived.
    size_t exchange(const std::string& block, size_t size)
    {
        return send_all(client_, server_, block, size) + send_all(server_, client_, block, size);
    }

private:
    static size_t send_all(SSL* from, SSL* to, const std::string& block, size_t size)
    {
        char buffer[16384];
        size_t arrived = 0;
        for (size_t sent = 0; sent < size; sent += block.size()) {
            SSL_write(from, block.data(), static_cast<int>(block.size()));
            for (int n; (n = SSL_read(to, buffer, sizeof buffer)) > 0;)
                arrived += static_cast<size_t>(n);
        }
        return arrived;
    }

    SSL* client_;
    SSL* server_;
};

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

// `size` bytes one way: `from` encrypts, `to` decrypts; the plain bytes that
// arrived.
size_t send_all(network::tls::engine& from, network::tls::engine& to, const std::string& block, size_t size)
{
    size_t arrived = 0;
    for (size_t sent = 0; sent < size; sent += block.size()) {
        network::request_queue in = network::impl::make_request_from_const_data(block.data(), block.size()), records,
                               plain, back;
        from.encrypt(in, records);
        to.decrypt(records, plain, back);
        arrived += plain.total_size();
    }
    return arrived;
}

// Wall and CPU seconds of one side.
struct spent_t {
    double wall = 0, cpu = 0;
    template <class F>
    void add(F&& f)
    {
        const double cpu_start = bench_support::thread_cpu_seconds();
        wall += bench_support::seconds_of(f);
        cpu += bench_support::thread_cpu_seconds() - cpu_start;
    }
};

void engines(benchmark::State& state, const char* leaf)
{
    if (!tls_test::materials().ok()) {
        state.SkipWithError("no certificates");
        return;
    }
    pair_t pair(leaf);
    bare_pair_t bare(pair.client_ctx->ctx(), pair.server_ctx->ctx());
    if (!pair.client->handshake_done() || !bare.ready()) {
        state.SkipWithError("no handshake");
        return;
    }
    const std::string block(request_size, 'b');
    spent_t ours, anchor;
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t done = 0; done < total; done += turn) {
            anchor.add([&] { benchmark::DoNotOptimize(bare.exchange(block, turn)); });
            ours.add([&] {
                bytes += send_all(*pair.client, *pair.server, block, turn);
                bytes += send_all(*pair.server, *pair.client, block, turn);
            });
        }
    }
    // Beyond the anchor, as the engines' callers need: the records and the
    // plain bytes leave the engine (to the socket, up the layers), so each is
    // read into a buffer of its own, handed out as a request.
    state.SetLabel(pair.client->used_cipher() +
                   " | beyond the anchor: a buffer per write's records and per decryption's plain bytes, "
                   "handed out as requests (they leave the engine)");
    state.counters["MB/s"] = static_cast<double>(bytes) / ours.wall / 1e6;
    state.counters["anchor_MB/s"] = static_cast<double>(bytes) / anchor.wall / 1e6;
    state.counters["ratio"] = ours.wall / anchor.wall;
    state.counters["cpu_ratio"] = ours.cpu / anchor.cpu;
}

void BM_TlsEnginesRsa(benchmark::State& state) { engines(state, "rsa_srv"); }
void BM_TlsEnginesGost(benchmark::State& state) { engines(state, "agent"); }

}  // namespace

BENCHMARK(BM_TlsEnginesRsa)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsEnginesGost)->Iterations(1)->Unit(benchmark::kMillisecond);
