// Echo of 1 GiB over loopback TCP: through a client data socket and an
// accepted one that sends every received buffer back, plain and TLS, against
// a blocking read/write pair in the same run; the TLS run against
// `openssl speed -evp` of the negotiated cipher (counter "speed_ratio"). The
// plain run queues everything at once; the TLS run and the plain batch run
// send as the agent does, one 8 KiB batch (the server connection's block
// size) at a time, the next once the last is written; the batch run's anchor
// is the blocking pair writing 8 KiB at a time (BM_BlockingPairEcho/8192).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "network/queue/requests.hpp"
#include "network/stream/factory.hpp"
#include "network/tls/context.hpp"
#include "socket_fixture.hpp"
#include "tls_fixture.hpp"
#include "tool_timing.hpp"

namespace {

using namespace network::stream;
using runtime::logging::SS_SOCKET;

constexpr size_t total = size_t(1) << 30;
constexpr size_t piece = 65536;
constexpr size_t batch = 8192;

const sh_block& shared_piece()
{
    static std::string bytes(piece, 'x');
    static const sh_block block = std::make_shared<basic_block>(bytes.data(), bytes.size());
    return block;
}

// Returns the negotiated TLS description ("" for plain).
std::string echo_once(benchmark::State& state, bool tls, bool batches, double* seconds = nullptr)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    std::vector<sh_data_socket> accepted;
    std::mutex accepted_lock;
    network::tls::context::shared server_ctx, client_ctx;
    if (tls) {
        server_ctx = std::make_shared<network::tls::impl::server::context>(
            tls_test::materials().path("rsa_srv.pem").c_str(), tls_test::materials().path("rsa_srv.key").c_str(),
            "bench", "", "");
        client_ctx = network::tls::make_plain_client_context(0, "");
    }
    auto listener = create_listen_socket(
        io.get_executor(), io.get_executor(), "tcp://127.0.0.1:0", 0, server_ctx,
        [&](const sh_data_socket& s) {
            std::weak_ptr<data_socket> weak = s;
            s->set_on_recv([weak](const shared_data& d) {
                if (auto self = weak.lock())
                    self->send(d);
                return true;
            });
            std::lock_guard<std::mutex> guard(accepted_lock);
            accepted.push_back(s);
            return true;
        },
        SS_SOCKET, piece, piece);
    const std::string text = listener->endpoint_text();
    const std::string spec = std::string(tls ? "ssl" : "tcp") + "://127.0.0.1:" + text.substr(text.rfind(':') + 1);
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> connected{false};
    sh_data_socket client = create_data_socket(
        io.get_executor(), spec, 0, client_ctx, [&](const sh_data_socket&) { return connected = true; },
        [&](const shared_data& d) {
            echoed += d->size();
            return true;
        },
        [](const std::string&) {}, SS_SOCKET, piece, piece);
    while (!connected)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    static const std::string batch_bytes(batch, 'x');
    // Sends the batch that starts at `at`; the next follows its completion.
    std::function<void(size_t)> send_batch = [&](size_t at) {
        if (at >= total)
            return;
        client->send(network::stream::make_request_buffer(
            network::impl::make_request_from_const_data(batch_bytes.data(), batch),
            [&send_batch, at] { send_batch(at + batch); }));
    };
    const auto start = std::chrono::steady_clock::now();
    if (batches) {
        boost::asio::post(io, [&] { send_batch(0); });
    } else {
        for (size_t sent = 0; sent < total; sent += piece)
            client->send(std::make_shared<data_block_buffer>(shared_piece()));
    }
    while (echoed < total)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (seconds)
        *seconds += elapsed;
    const std::string description = client->tls_description();

    boost::asio::post(io, [&] {
        client->close();
        std::lock_guard<std::mutex> guard(accepted_lock);
        for (auto& s : accepted)
            s->close();
        listener->close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.reset();
    accepted.clear();
    listener.reset();
    work.reset();
    io.stop();
    runner.join();
    return description;
}

void BM_DataSocketEcho(benchmark::State& state)
{
    for (auto _ : state)
        echo_once(state, false, state.range(0) != 0);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_DataSocketEchoTls(benchmark::State& state)
{
    if (!tls_test::materials().ok()) {
        state.SkipWithError("no TLS material");
        return;
    }
    std::string description;
    double seconds = 0;
    for (auto _ : state)
        description = echo_once(state, true, true, &seconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.SetLabel(description);
    // Each byte is encrypted and decrypted twice on the way there and back.
    const double speed = bench_support::openssl_speed("-elapsed -evp aes-256-gcm -bytes 16384 -seconds 1");
    if (speed > 0 && seconds > 0)
        state.counters["speed_ratio"] = static_cast<double>(total) * static_cast<double>(state.iterations()) /
                                        seconds / speed;
}

// The same echo with blocking system calls on two threads, the writer
// writing `range(0)` bytes at a time.
void BM_BlockingPairEcho(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        socket_test::peer_t listener;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listener.port()));
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        const int peer = listener.accept();
        const auto start = std::chrono::steady_clock::now();
        std::thread echo([peer] {
            std::vector<char> buffer(piece);
            ssize_t n;
            while ((n = ::read(peer, buffer.data(), buffer.size())) > 0)
                for (ssize_t done = 0; done < n;)
                    done += ::write(peer, buffer.data() + done, static_cast<size_t>(n - done));
        });
        std::thread writer([client, chunk] {
            const std::string bytes(chunk, 'x');
            for (size_t sent = 0; sent < total; sent += chunk)
                for (size_t done = 0; done < chunk;)
                    done += static_cast<size_t>(::write(client, bytes.data() + done, chunk - done));
        });
        std::vector<char> buffer(piece);
        for (size_t got = 0; got < total;)
            got += static_cast<size_t>(::read(client, buffer.data(), buffer.size()));
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        writer.join();
        ::shutdown(client, SHUT_WR);
        echo.join();
        ::close(client);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

}  // namespace

// Arg: 0 queues everything at once, 1 sends 8 KiB batches.
BENCHMARK(BM_DataSocketEcho)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSocketEchoTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingPairEcho)->Arg(piece)->Arg(batch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
