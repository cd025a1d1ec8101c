// The receive path over loopback TCP: a blocking writer thread sends the
// data (64 MiB, ZV_BENCH_MIB) to a connection stack (data socket, transport,
// discovery and transformation layers, no filters) whose events are drained
// by the layer above; against the blocking read/write pair of the socket
// benchmark on the same bytes ("ratio": our time over the pair's, below 1 is
// faster). The data socket alone at several read sizes shows what the stack's
// 1,024-byte reads cost. Counter "reads_per_MB": reads per MiB received.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/layers/transformation_layer.hpp"
#include "network/stream/factory.hpp"
#include "socket_fixture.hpp"
#include "tool_timing.hpp"

namespace {

constexpr size_t write_piece = 65536;

size_t total_bytes()
{
    return bench_support::mib_from_env("ZV_BENCH_MIB", 64);
}

// A listening socket on 127.0.0.1 and the writer thread that sends `total`
// bytes to the first connection.
class writer_t {
public:
    explicit writer_t(size_t total)
        : thread_([this, total] {
              const int fd = peer_.accept();
              const std::string piece(write_piece, 'x');
              for (size_t sent = 0; fd >= 0 && sent < total;) {
                  const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), total - sent), MSG_NOSIGNAL);
                  if (n <= 0)
                      break;
                  sent += static_cast<size_t>(n);
              }
          })
    {
    }
    ~writer_t() { thread_.join(); }
    int port() const { return peer_.port(); }

private:
    socket_test::peer_t peer_;
    std::thread thread_;
};

struct drain_t : network::transformation_layer_events {
    size_t received = 0;
    bool connected = false;
    void on_connected(bool ok, const std::string&) override { connected = ok; }
    void on_disconnected(const std::string&) override {}
    void on_recv(network::request_queue& data) override
    {
        received += data.total_size();
        data.clear();
    }
    void on_acknowledge() override {}
    void on_filter_error(const char*) override {}
    void on_recv_stat(uint32_t, uint32_t) override {}
    void on_send_stat(uint32_t, uint32_t) override {}
};

void run_until(boost::asio::io_context& io, const std::function<bool()>& done)
{
    while (!done()) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(100));
    }
}

void set_counters(benchmark::State& state, uint64_t reads, size_t total, double seconds, double anchor)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["reads_per_MB"] = static_cast<double>(reads) / static_cast<double>(total >> 20);
    if (anchor > 0)
        state.counters["ratio"] = seconds / anchor;
}

// Seconds the blocking pair takes for `total` bytes read `read_size` at a time.
double blocking_pair_seconds(size_t total, size_t read_size, uint64_t* reads = nullptr)
{
    writer_t writer(total);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(writer.port()));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<char> buffer(read_size);
    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    uint64_t count = 0;
    for (ssize_t n; got < total && (n = ::read(fd, buffer.data(), buffer.size())) > 0; ++count)
        got += static_cast<size_t>(n);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    if (reads)
        *reads = count;
    return seconds;
}

// The best of three runs of the pair with 64 KiB reads.
double anchor_seconds(size_t total)
{
    static const double seconds = [total] {
        double best = blocking_pair_seconds(total, write_piece);
        for (int i = 0; i < 2; ++i)
            best = std::min(best, blocking_pair_seconds(total, write_piece));
        return best;
    }();
    return seconds;
}

// One receiver under test on the I/O context, connected to a writer's port.
struct receiver_t {
    std::function<bool()> connected;
    std::function<size_t()> received;
    std::function<uint64_t()> reads;
    std::function<void()> close;
};

void time_receiver(benchmark::State& state,
                   const std::function<receiver_t(boost::asio::io_context&, const std::string& spec)>& make)
{
    const size_t total = total_bytes();
    const double anchor = anchor_seconds(total);
    double seconds = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        writer_t writer(total);
        boost::asio::io_context io;
        receiver_t receiver = make(io, "127.0.0.1:" + std::to_string(writer.port()));
        run_until(io, receiver.connected);
        const auto start = std::chrono::steady_clock::now();
        run_until(io, [&] { return receiver.received() >= total; });
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        reads += receiver.reads();
        receiver.close();
        io.restart();
        io.poll();
    }
    set_counters(state, reads / state.iterations(), total, seconds / static_cast<double>(state.iterations()), anchor);
}

void BM_StackReceive(benchmark::State& state)
{
    time_receiver(state, [](boost::asio::io_context& io, const std::string& address) {
        network::layer_settings_t settings(1024);
        settings.block_size = 8192;
        auto layer = network::transformation_layer::create(io.get_executor(), settings);
        auto drain = std::make_shared<drain_t>();
        layer->set_events(drain);
        layer->connect("tcp/" + address);
        return receiver_t{[drain] { return drain->connected; }, [drain] { return drain->received; },
                          [layer] {
                              network::transport_stats_t stats;
                              layer->transport_statistics(stats);
                              return uint64_t(stats.receive_count);
                          },
                          [layer] { layer->disconnect(); }};
    });
}

// The data socket alone, reading at most range(0) bytes at a time.
void BM_DataSocketReceive(benchmark::State& state)
{
    const auto read_size = static_cast<uint32_t>(state.range(0));
    time_receiver(state, [read_size](boost::asio::io_context& io, const std::string& address) {
        struct counts_t {
            bool connected = false;
            size_t received = 0;
            uint64_t reads = 0;
        };
        auto counts = std::make_shared<counts_t>();
        network::stream::sh_data_socket socket = network::stream::create_data_socket(
            io.get_executor(), "tcp://" + address, 0, nullptr,
            [counts](const network::stream::sh_data_socket&) { return counts->connected = true; },
            [counts](const network::stream::shared_data& d) {
                counts->received += d->size();
                ++counts->reads;
                return true;
            },
            [](const std::string&) {}, runtime::logging::SS_SOCKET, read_size, 8192);
        return receiver_t{[counts] { return counts->connected; }, [counts] { return counts->received; },
                          [counts] { return counts->reads; }, [socket] { socket->close(); }};
    });
}

// The anchor itself, and the pair with the stack's read size.
void BM_BlockingPair(benchmark::State& state)
{
    const size_t total = total_bytes();
    const double anchor = anchor_seconds(total);
    double seconds = 0;
    uint64_t reads = 0;
    for (auto _ : state) {
        uint64_t count = 0;
        const double elapsed = blocking_pair_seconds(total, static_cast<size_t>(state.range(0)), &count);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        reads += count;
    }
    set_counters(state, reads / state.iterations(), total, seconds / static_cast<double>(state.iterations()), anchor);
}

}  // namespace

BENCHMARK(BM_StackReceive)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSocketReceive)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingPair)->Arg(1024)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
