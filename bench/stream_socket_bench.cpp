// Echo of 1 GiB over loopback TCP: through a client data socket and an
// accepted one that sends every received buffer back, plain and TLS, against
// a blocking read/write pair in the same run; the TLS run against
// `openssl speed -evp` of the negotiated cipher (counter "speed_ratio"). The
// plain run queues everything at once; the TLS run and the plain batch run
// send as the agent does, one 8 KiB batch (the server connection's block
// size) at a time, the next once the last is written; the batch run's anchor
// is the blocking pair writing 8 KiB at a time (BM_BlockingPairEcho/8192).
// BM_DataSocketSend sends as the agent does to a server in another process:
// one client data socket on an I/O thread of its own, 8 KiB batches, the
// echo read back, against a blocking echo thread; in the same iteration its
// anchor, a C client on one thread with a non-blocking socket and poll(),
// reading the echo, against the same echo thread ("ratio": our time over
// the anchor's, "cpu_ratio": the CPU time of our I/O thread over that of
// the C client's thread, "cpu_ms" and "anchor_cpu_ms" those times; below 1
// is faster; "calls", "sends", "recvs" and "waits", and the same with
// "anchor_", the socket system calls per 8 KiB batch of our I/O thread and of
// the C client's thread, counted in-process by the wrappers below; "allocs"
// and "anchor_allocs" the heap allocations per batch of those threads).
// Arg 16: the anchor follows our socket's rule, writing batches until the
// system takes no more, at most 16 in a row, then waiting in poll() for
// either direction. Arg 1 (labelled): the anchor polls before each write,
// so it waits once per batch where our socket waits less often. The other
// rows run both ends, or several threads, and so measure more than the
// sending client.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <vector>
#include <thread>

#include "network/queue/requests.hpp"
#include "network/stream/factory.hpp"
#include "network/tests/socket_fixture.hpp"
#include "network/tests/tls_fixture.hpp"
#include "network/tls/context.hpp"
#include "tool_timing.hpp"

// The socket calls of a thread that set `counting`, by kind: these wrappers
// take the place of libc's in this program and pass every call on.
namespace syscalls {

enum kind_t { send_kind, recv_kind, wait_kind, other_kind, kinds };
thread_local bool counting = false;
std::atomic<uint64_t> counts[kinds];

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

inline void count(kind_t kind)
{
    if (counting)
        counts[kind].fetch_add(1, std::memory_order_relaxed);
}

struct snapshot_t {
    uint64_t at[kinds];
    static snapshot_t now()
    {
        snapshot_t out{};
        for (int k = 0; k < kinds; ++k)
            out.at[k] = counts[k].load();
        return out;
    }
};

}  // namespace syscalls

// Heap allocations of a thread that set `counting`, passed on to the C
// library's allocator (operator new comes here too).
namespace heap {
std::atomic<uint64_t> allocs{0};
}
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size)
{
    if (syscalls::counting)
        heap::allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

#define ZV_COUNTED(kind, ret, name, params, args)                                   \
    extern "C" ret name params                                                      \
    {                                                                               \
        static const auto real = syscalls::next<ret(*) params>(#name);              \
        syscalls::count(syscalls::kind);                                            \
        return real args;                                                           \
    }
ZV_COUNTED(send_kind, ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
ZV_COUNTED(send_kind, ssize_t, sendto, (int fd, const void* b, size_t n, int f, const sockaddr* a, socklen_t l),
           (fd, b, n, f, a, l))
ZV_COUNTED(send_kind, ssize_t, sendmsg, (int fd, const msghdr* m, int f), (fd, m, f))
ZV_COUNTED(send_kind, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
ZV_COUNTED(recv_kind, ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
ZV_COUNTED(recv_kind, ssize_t, recvfrom, (int fd, void* b, size_t n, int f, sockaddr* a, socklen_t* l),
           (fd, b, n, f, a, l))
ZV_COUNTED(recv_kind, ssize_t, recvmsg, (int fd, msghdr* m, int f), (fd, m, f))
ZV_COUNTED(recv_kind, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
ZV_COUNTED(wait_kind, int, poll, (pollfd* p, nfds_t n, int t), (p, n, t))
ZV_COUNTED(wait_kind, int, epoll_wait, (int e, epoll_event* v, int n, int t), (e, v, n, t))
ZV_COUNTED(other_kind, int, epoll_ctl, (int e, int o, int fd, epoll_event* v), (e, o, fd, v))
#undef ZV_COUNTED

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

// A client data socket, connected once made (the context runs elsewhere),
// that counts the bytes coming back; send_batch(0) sends `total` bytes as
// the agent does, one batch, the next once the socket took the last.
struct echo_client_t {
    std::atomic<uint64_t> echoed{0};
    std::atomic<bool> connected{false};
    sh_data_socket socket;
    std::function<void(size_t)> send_batch;

    echo_client_t(boost::asio::io_context& io, const std::string& spec, network::tls::context::shared context)
    {
        socket = create_data_socket(
            io.get_executor(), spec, 0, std::move(context), [this](const sh_data_socket&) { return connected = true; },
            [this](const shared_data& d) {
                if ((echoed += d->size()) >= total)
                    echoed.notify_all();
                return true;
            },
            [](const std::string&) {}, SS_SOCKET, piece, piece);
        while (!connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        send_batch = [this](size_t at) {
            static const std::string bytes(batch, 'x');
            if (at >= total)
                return;
            socket->send(network::stream::make_request_buffer(
                network::impl::make_request_from_const_data(bytes.data(), batch), [this, at] { send_batch(at + batch); }));
        };
    }
    // Blocks as the anchor's thread does in join(), without waking meanwhile.
    void wait_for_all() const
    {
        for (uint64_t seen = echoed; seen < total; seen = echoed)
            echoed.wait(seen);
    }
};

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
    echo_client_t echo_client(io, spec, client_ctx);
    const sh_data_socket& client = echo_client.socket;
    const auto start = std::chrono::steady_clock::now();
    if (batches) {
        boost::asio::post(io, [&] { echo_client.send_batch(0); });
    } else {
        for (size_t sent = 0; sent < total; sent += piece)
            client->send(std::make_shared<data_block_buffer>(shared_piece()));
    }
    echo_client.wait_for_all();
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
    echo_client.socket.reset();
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

// A listening socket whose first connection gets every byte it sends echoed
// by one blocking thread, until it closes.
class echo_peer_t {
public:
    echo_peer_t()
        : thread_([this] {
              const int fd = listener_.accept();
              std::vector<char> buffer(piece);
              ssize_t n;
              while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                  for (ssize_t done = 0; done < n;) {
                      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<size_t>(n - done));
                      if (w <= 0)
                          break;
                      done += w;
                  }
              ::close(fd);
          })
    {
    }
    ~echo_peer_t() { thread_.join(); }
    int port() const { return listener_.port(); }

private:
    socket_test::peer_t listener_;
    std::thread thread_;
};

// Times the C client: one thread, a non-blocking socket and poll(), writing
// `total` bytes `batch` at a time, at most `run` writes after each wait,
// while reading the echo back.
double poll_client_seconds(unsigned run, double* cpu)
{
    echo_peer_t echo;
    const int fd = socket_test::connect_tcp(echo.port());
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string bytes(batch, 'x');
    std::vector<char> buffer(piece);
    double seconds = 0;
    std::thread client([&] {
        syscalls::counting = true;
        const double cpu_start = bench_support::thread_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        size_t sent = 0, at = 0, got = 0;
        while (got < total) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
            ::poll(&p, 1, -1);
            if (p.revents & POLLOUT)
                for (unsigned i = 0; i < run && sent < total; ++i) {
                    const ssize_t n = ::send(fd, bytes.data() + at, batch - at, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;  // the system takes no more for now
                    if ((at += static_cast<size_t>(n)) == batch) {
                        sent += batch;
                        at = 0;
                    }
                }
            if (p.revents & POLLIN) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n > 0)
                    got += static_cast<size_t>(n);
            }
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        *cpu = bench_support::thread_cpu_seconds() - cpu_start;
        syscalls::counting = false;
    });
    client.join();
    ::close(fd);
    return seconds;
}

// Times our client data socket on an I/O thread of its own, sending as
// echo_once's batch run does, against the same blocking echo thread.
double data_socket_client_seconds(double* cpu)
{
    echo_peer_t echo;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    echo_client_t client(io, "tcp://127.0.0.1:" + std::to_string(echo.port()), nullptr);
    std::atomic<double> cpu_start{0};
    const auto start = std::chrono::steady_clock::now();
    boost::asio::post(io, [&] {
        syscalls::counting = true;
        cpu_start = bench_support::thread_cpu_seconds();
        client.send_batch(0);
    });
    client.wait_for_all();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::promise<double> used;
    boost::asio::post(io, [&] {
        used.set_value(bench_support::thread_cpu_seconds() - cpu_start);
        syscalls::counting = false;
        client.socket->close();
    });
    *cpu = used.get_future().get();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.socket.reset();
    work.reset();
    io.stop();
    runner.join();
    return seconds;
}

// Calls of each kind and heap allocations per batch, as counters named
// `prefix` + "calls" (all), "sends", "recvs", "waits", "allocs".
void count_calls(benchmark::State& state, const std::string& prefix, const uint64_t (&calls)[syscalls::kinds],
                 uint64_t allocs)
{
    const double batches = static_cast<double>(total / batch) * static_cast<double>(state.iterations());
    uint64_t all = 0;
    for (uint64_t n : calls)
        all += n;
    state.counters[prefix + "calls"] = static_cast<double>(all) / batches;
    state.counters[prefix + "sends"] = static_cast<double>(calls[syscalls::send_kind]) / batches;
    state.counters[prefix + "recvs"] = static_cast<double>(calls[syscalls::recv_kind]) / batches;
    state.counters[prefix + "waits"] = static_cast<double>(calls[syscalls::wait_kind]) / batches;
    state.counters[prefix + "allocs"] = static_cast<double>(allocs) / batches;
}

void BM_DataSocketSend(benchmark::State& state)
{
    const auto run = static_cast<unsigned>(state.range(0));
    // Beyond the anchor, as the agent's sends need: the caller's request
    // buffer per batch, cut, acknowledged and released with its callback;
    // the sent handler per write; the context's epoll registration, which
    // the kernel wakes on every arrival.
    state.SetLabel(run == 1 ? "anchor polls before each write"
                            : "beyond the anchor: per batch a request buffer acknowledged and released with its callback, "
                              "a sent handler per write (what the layers above count on)");
    double ours = 0, anchor = 0, ours_cpu = 0, anchor_cpu = 0;
    uint64_t ours_calls[syscalls::kinds] = {}, anchor_calls[syscalls::kinds] = {};
    uint64_t ours_allocs = 0, anchor_allocs = 0;
    const auto add_calls = [](uint64_t(&to)[syscalls::kinds], const syscalls::snapshot_t& from) {
        const syscalls::snapshot_t now = syscalls::snapshot_t::now();
        for (int k = 0; k < syscalls::kinds; ++k)
            to[k] += now.at[k] - from.at[k];
    };
    for (auto _ : state) {
        double cpu = 0;
        auto before = syscalls::snapshot_t::now();
        uint64_t allocs_before = heap::allocs.load();
        const double seconds = data_socket_client_seconds(&cpu);
        add_calls(ours_calls, before);
        ours_allocs += heap::allocs.load() - allocs_before;
        state.SetIterationTime(seconds);
        ours += seconds;
        ours_cpu += cpu;
        before = syscalls::snapshot_t::now();
        allocs_before = heap::allocs.load();
        anchor += poll_client_seconds(run, &cpu);
        add_calls(anchor_calls, before);
        anchor_allocs += heap::allocs.load() - allocs_before;
        anchor_cpu += cpu;
    }
    count_calls(state, "", ours_calls, ours_allocs);
    count_calls(state, "anchor_", anchor_calls, anchor_allocs);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["anchor_MBps"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / anchor / 1e6;
    state.counters["ratio"] = ours / anchor;
    state.counters["cpu_ratio"] = anchor_cpu > 0 ? ours_cpu / anchor_cpu : 0;
    state.counters["cpu_ms"] = ours_cpu * 1e3 / static_cast<double>(state.iterations());
    state.counters["anchor_cpu_ms"] = anchor_cpu * 1e3 / static_cast<double>(state.iterations());
}

// The same echo with blocking system calls on two threads, the writer
// writing `range(0)` bytes at a time.
void BM_BlockingPairEcho(benchmark::State& state)
{
    const size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        socket_test::peer_t listener;
        const int client = socket_test::connect_tcp(listener.port());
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
BENCHMARK(BM_DataSocketSend)->Arg(16)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataSocketEchoTls)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockingPairEcho)->Arg(piece)->Arg(batch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
