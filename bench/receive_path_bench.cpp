// The receive path over loopback TCP: a blocking writer thread sends the
// data (64 MiB, ZV_BENCH_MIB) to a connection stack (data socket, transport,
// discovery and transformation layers, no filters) whose events are drained
// by the layer above; against a blocking read loop on the same bytes, timed
// in the same iteration ("ratio": our time over the loop's, below 1 is
// faster; "cpu_ratio": the CPU time of the thread running our I/O context
// over that of the loop's thread): the whole stack against reads of 16 KiB
// (one TLS record), the data socket alone at several read sizes against
// reads of the same size. Counter "reads_per_MB": reads per MiB received.
// Over TLS (RSA / TLS 1.3 and GOST / TLS 1.2): `openssl s_server -WWW`
// sends a file of 256 MiB (ZV_BENCH_TLS_MIB) to the stack, against
// `openssl s_client` fetching the same file from a second s_server in the
// same iteration; each side timed from its connect to the file's last byte
// (s_client: to its exit at the server's close).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/layers/transformation_layer.hpp"
#include "network/queue/requests.hpp"
#include "network/stream/factory.hpp"
#include "network/tests/socket_fixture.hpp"
#include "network/tests/tls_fixture.hpp"
#include "network/tls/context.hpp"
#include "runtime/crypto/gost_engine.hpp"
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

// Stops its I/O context once `goal` bytes have come or the connection ended,
// so that the timed run is the agent's own `io_context::run`.
struct stopper_t {
    boost::asio::io_context* io = nullptr;
    size_t goal = SIZE_MAX;
    void check(size_t received, bool ended) const
    {
        if (io && (ended || received >= goal))
            io->stop();
    }
};

struct drain_t : network::transformation_layer_events {
    stopper_t stopper;
    size_t received = 0;
    bool connected = false;
    bool disconnected = false;
    void on_connected(bool ok, const std::string&) override
    {
        connected = ok;
        disconnected = !ok;
    }
    void on_disconnected(const std::string&) override
    {
        disconnected = true;
        stopper.check(received, true);
    }
    void on_recv(network::request_queue& data) override
    {
        received += data.total_size();
        data.clear();
        stopper.check(received, false);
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

// Seconds, and CPU seconds of the thread, that a run took.
struct used_t {
    double seconds = 0;
    double cpu = 0;
    used_t& operator+=(const used_t& other)
    {
        seconds += other.seconds;
        cpu += other.cpu;
        return *this;
    }
};

template <class F>
used_t used_by(F&& f)
{
    const double cpu = bench_support::thread_cpu_seconds();
    const double seconds = bench_support::seconds_of(std::forward<F>(f));
    return {seconds, bench_support::thread_cpu_seconds() - cpu};
}

void set_counters(benchmark::State& state, uint64_t reads, size_t total, const used_t& ours, const used_t& anchor)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["reads_per_MB"] = static_cast<double>(reads) / static_cast<double>(total >> 20);
    if (anchor.seconds > 0)
        state.counters["ratio"] = ours.seconds / anchor.seconds;
    if (anchor.cpu > 0)
        state.counters["cpu_ratio"] = ours.cpu / anchor.cpu;
}

// What the blocking pair takes for `total` bytes read `read_size` at a time.
used_t blocking_pair_used(size_t total, size_t read_size, uint64_t* reads = nullptr)
{
    writer_t writer(total);
    const int fd = socket_test::connect_tcp(writer.port());
    std::vector<char> buffer(read_size);
    uint64_t count = 0;
    const used_t used = used_by([&] {
        size_t got = 0;
        for (ssize_t n; got < total && (n = ::read(fd, buffer.data(), buffer.size())) > 0; ++count)
            got += static_cast<size_t>(n);
    });
    ::close(fd);
    if (reads)
        *reads = count;
    return used;
}

// One receiver under test on the I/O context, connected to a writer's port.
struct receiver_t {
    std::function<bool()> connected;
    std::function<size_t()> received;
    std::function<uint64_t()> reads;
    std::function<void()> close;
};

// Each iteration times the anchor (the blocking loop reading `anchor_read`
// bytes at a time) and then the receiver on fresh connections.
void time_receiver(benchmark::State& state, size_t anchor_read,
                   const std::function<receiver_t(const stopper_t&, const std::string& spec)>& make)
{
    const size_t total = total_bytes();
    used_t ours, anchor;
    uint64_t reads = 0;
    for (auto _ : state) {
        anchor += blocking_pair_used(total, anchor_read);
        writer_t writer(total);
        boost::asio::io_context io;
        receiver_t receiver = make(stopper_t{&io, total}, "127.0.0.1:" + std::to_string(writer.port()));
        run_until(io, receiver.connected);
        io.restart();
        const used_t used = used_by([&] { io.run(); });
        if (receiver.received() < total)
            state.SkipWithError("the connection ended early");
        state.SetIterationTime(used.seconds);
        ours += used;
        reads += receiver.reads();
        receiver.close();
        io.restart();
        io.poll();
    }
    set_counters(state, reads / state.iterations(), total, ours, anchor);
}

// What the receivers do beyond the loop, which the agent needs: every
// socket waits in the one I/O context (once per run of reads, at most 16
// reads or 64 KiB, so that its other handlers get their turn), and each read
// reaches the receive handler as a data object; the stack also makes a
// request of it and raises it through the layers.
const char* const socket_work =
    "beyond the loop: a context wait per run of reads (fair to other handlers), a data object per read (the handler's)";
const char* const stack_work =
    "beyond the loop: a context wait per run of reads (fair to other handlers), a request per read up the layers";

void BM_StackReceive(benchmark::State& state)
{
    state.SetLabel(stack_work);
    time_receiver(state, 16384, [](const stopper_t& stopper, const std::string& address) {
        network::layer_settings_t settings(1024);
        settings.block_size = 8192;
        auto layer = network::transformation_layer::create(stopper.io->get_executor(), settings);
        auto drain = std::make_shared<drain_t>();
        drain->stopper = stopper;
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
    state.SetLabel(socket_work);
    time_receiver(state, read_size, [read_size](const stopper_t& stopper, const std::string& address) {
        struct counts_t {
            bool connected = false;
            size_t received = 0;
            uint64_t reads = 0;
        };
        auto counts = std::make_shared<counts_t>();
        network::stream::sh_data_socket socket = network::stream::create_data_socket(
            stopper.io->get_executor(), "tcp://" + address, 0, nullptr,
            [counts](const network::stream::sh_data_socket&) { return counts->connected = true; },
            [counts, stopper](const network::stream::shared_data& d) {
                counts->received += d->size();
                ++counts->reads;
                stopper.check(counts->received, false);
                return true;
            },
            [counts, stopper](const std::string&) { stopper.check(counts->received, true); },
            runtime::logging::SS_SOCKET, read_size, 8192);
        return receiver_t{[counts] { return counts->connected; }, [counts] { return counts->received; },
                          [counts] { return counts->reads; }, [socket] { socket->close(); }};
    });
}

// The blocking loop alone at the read sizes of the rows above.
void BM_BlockingPair(benchmark::State& state)
{
    const size_t total = total_bytes();
    uint64_t reads = 0;
    for (auto _ : state) {
        uint64_t count = 0;
        state.SetIterationTime(blocking_pair_used(total, static_cast<size_t>(state.range(0)), &count).seconds);
        reads += count;
    }
    set_counters(state, reads / state.iterations(), total, {}, {});
}

// openssl s_server -WWW with the certificate and key `leaf`, serving the
// files of `folder` to one connection.
class www_server_t {
public:
    www_server_t(const std::string& leaf, const std::string& folder)
        : proc_("env -C " + folder + " OPENSSL_CONF=" + tls_test::materials().path("openssl.cnf") +
                    " openssl s_server -accept 127.0.0.1:0 -naccept 1 -WWW -cipher DEFAULT:@SECLEVEL=1 -cert " +
                    tls_test::materials().path(leaf + ".pem") + " -key " + tls_test::materials().path(leaf + ".key"),
                output_file(folder))
    {
        if (proc_.wait_for("ACCEPT 127.0.0.1:")) {
            const std::string out = proc_.output();
            port_ = std::stoi(out.substr(out.find("ACCEPT 127.0.0.1:") + 17));
        }
    }
    int port() const { return port_; }

private:
    // A file of its own: a killed predecessor's output must not be read.
    static std::string output_file(const std::string& folder)
    {
        static int n = 0;
        return folder + "/s_server." + std::to_string(++n) + ".out";
    }

    tls_test::process_t proc_;
    int port_ = 0;
};

const char* const www_request = "GET /data HTTP/1.0\r\n\r\n";

// The stack fetching the file of `total` bytes over TLS: bytes received and
// seconds taken until the last byte of the file has come.
double stack_tls_seconds(int port, size_t total, size_t& received)
{
    boost::asio::io_context io;
    network::layer_settings_t settings(1024);
    settings.block_size = 8192;
    settings.tls_context = network::tls::make_plain_client_context(0, "");
    auto layer = network::transformation_layer::create(io.get_executor(), settings);
    auto drain = std::make_shared<drain_t>();
    drain->stopper = stopper_t{&io, total};
    layer->set_events(drain);
    const auto start = std::chrono::steady_clock::now();
    layer->connect("tcp/127.0.0.1:" + std::to_string(port));
    run_until(io, [&] { return drain->connected || drain->disconnected; });
    layer->async_send_and_handshake(network::request_queue());
    layer->async_send(network::impl::make_request_from_string(std::string(www_request)));
    io.restart();
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    received = drain->received;
    layer->disconnect();
    io.restart();
    io.poll();
    return seconds;
}

void stack_tls_receive(benchmark::State& state, const std::string& leaf)
{
    if (!tls_test::materials().ok()) {
        state.SkipWithError("no TLS material");
        return;
    }
    runtime::gost::engine::create();
    const size_t total = bench_support::mib_from_env("ZV_BENCH_TLS_MIB", 256);
    const std::string folder = bench_support::scratch_file("www");
    ::mkdir(folder.c_str(), 0700);
    {
        std::ofstream out(folder + "/data", std::ios::binary);
        const std::string piece(1 << 20, 'x');
        for (size_t at = 0; at < total; at += piece.size())
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    double seconds = 0, anchor = 0;
    size_t received = 0;
    for (auto _ : state) {
        {
            www_server_t server(leaf, folder);
            anchor += bench_support::timed_command(
                "printf '" + std::string(www_request) + "' | OPENSSL_CONF=" +
                tls_test::materials().path("openssl.cnf") + " openssl s_client -quiet -ign_eof -cipher " +
                "DEFAULT:@SECLEVEL=1 -connect 127.0.0.1:" + std::to_string(server.port()) + " >/dev/null 2>&1");
        }
        www_server_t server(leaf, folder);
        const double elapsed = stack_tls_seconds(server.port(), total, received);
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    std::system(("rm -rf " + folder).c_str());
    if (received < total)
        state.SkipWithError("the stack did not receive the whole file");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    if (anchor > 0)
        state.counters["ratio"] = seconds / anchor;
}

void BM_StackReceiveTlsRsa(benchmark::State& state) { stack_tls_receive(state, "rsa_srv"); }
void BM_StackReceiveTlsGost(benchmark::State& state) { stack_tls_receive(state, "agent"); }

}  // namespace

BENCHMARK(BM_StackReceive)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSocketReceive)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingPair)->Arg(1024)->Arg(16384)->Arg(65536)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackReceiveTlsRsa)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StackReceiveTlsGost)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
