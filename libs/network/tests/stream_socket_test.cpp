// Data sockets over real loopback TCP and unix-domain sockets: the send queue
// and its acknowledgement, input, disconnect processing, flush and shutdown.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "network/errors.hpp"
#include "network/queue/requests.hpp"
#include "network/stream/factory.hpp"
#include "io_thread.hpp"
#include "log_capture.hpp"
#include "socket_fixture.hpp"
#include "socket_dir.hpp"
#include "temp_dir.hpp"

// The calls the reading socket must not make per read, counted on their way
// to the definitions they take the place of in this program (the C
// library's, or a sanitizer's that goes on to it).
std::atomic<int> size_queries{0};
std::atomic<int> readiness_rearms{0};

template <class F>
F next_definition(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    static const auto next = next_definition<int (*)(int, unsigned long, ...)>("ioctl");
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == FIONREAD)
        ++size_queries;
    return next(fd, request, arg);
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event)
{
    static const auto next = next_definition<int (*)(int, int, int, struct epoll_event*)>("epoll_ctl");
    if (op == EPOLL_CTL_MOD)
        ++readiness_rearms;
    return next(epfd, op, fd, event);
}

namespace {

using namespace socket_test;
using namespace network::stream;
using runtime::logging::SS_SOCKET;

std::string pattern(size_t size, unsigned seed)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return out;
}

shared_data text_buffer(const std::string& text) { return std::make_shared<string_buffer>(std::string(text)); }

// A buffer of one block per part.
shared_data blocks_buffer(const std::vector<std::string>& parts)
{
    network::request_queue queue;
    for (const auto& p : parts)
        queue.append(network::impl::make_request_from_cloned_data(p.data(), p.size()));
    return std::make_shared<request_buffer>(std::move(queue));
}

// One client data socket connected to a blocking peer, on an io_context run
// by the test's thread.
struct connected_t {
    boost::asio::io_context io;
    peer_t peer;
    sh_data_socket socket;
    int fd = -1;
    std::vector<std::string> received;
    std::vector<unsigned> sent_sizes;
    std::vector<std::string> disconnects;
    bool connected = false;

    explicit connected_t(uint32_t chunk = 8192, uint32_t max_read = 65536,
                         const std::function<void(const sh_plain_socket&)>& prepare = {})
    {
        auto endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                       static_cast<unsigned short>(peer.port()));
        socket = create_tcp_data_socket(
            io.get_executor(), endpoint, [this](const sh_data_socket&) { return connected = true; },
            [this](const shared_data& data) {
                std::string bytes;
                for (sh_block b = data->next(); b && !b->is_end(); b = data->next())
                    bytes.append(b->view.ptr, b->view.len);
                received.push_back(bytes);
                return true;
            },
            [this](const std::string& reason) { disconnects.push_back(reason); }, SS_SOCKET, max_read, chunk, true,
            prepare);
        socket->set_on_sent([this](unsigned size) {
            sent_sizes.push_back(size);
            return true;
        });
        EXPECT_TRUE(run_until(io, [this] { return connected; }));
        fd = peer.accept();
    }
    ~connected_t()
    {
        if (socket)
            socket->close();
        socket.reset();
        run_until(io, [] { return false; }, 50ms);
    }
    std::string all_received() const
    {
        std::string out;
        for (const auto& r : received)
            out += r;
        return out;
    }
};

TEST(DataSocketSend, BlocksLargerThanTheChunkLeaveInPiecesOfTheChunkSize)
{
    constexpr uint32_t chunk = 8192;
    connected_t c(chunk);
    const std::vector<std::string> parts{pattern(3 * chunk, 1), pattern(2 * chunk, 2), pattern(4 * chunk, 3)};
    c.socket->send(blocks_buffer(parts));
    std::string got;
    std::thread reader([&] { got = read_bytes(c.fd, 9 * chunk); });
    EXPECT_TRUE(run_until(c.io, [&] { return c.socket->bytes_sent() == 9 * chunk; }));
    reader.join();
    EXPECT_EQ(got, parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(c.sent_sizes, std::vector<unsigned>(9, chunk));
}

TEST(DataSocketSend, SmallBuffersQueuedDuringASendJoinOneSend)
{
    connected_t c(8192);
    c.socket->send(text_buffer(pattern(8192, 4)));
    std::string small;
    for (int i = 0; i < 10; ++i) {
        const std::string part = pattern(100, static_cast<unsigned>(i));
        small += part;
        c.socket->send(text_buffer(part));
    }
    EXPECT_TRUE(run_until(c.io, [&] { return c.sent_sizes.size() >= 2; }));
    EXPECT_EQ(c.sent_sizes, (std::vector<unsigned>{8192, 1000}));
    EXPECT_EQ(read_bytes(c.fd, 9192), pattern(8192, 4) + small);
}

TEST(DataSocketSend, SignalWaitsUntilTheDataBeforeItIsAcknowledged)
{
    connected_t c(4096);
    uint64_t sent_at_signal = 0;
    bool signalled = false;
    c.socket->send(text_buffer(pattern(3 * 4096, 5)));
    c.socket->send(std::make_shared<signal_buffer>([&] {
        signalled = true;
        sent_at_signal = c.socket->bytes_sent();
    }));
    c.socket->send(text_buffer("after"));
    EXPECT_TRUE(run_until(c.io, [&] { return signalled && c.socket->bytes_sent() == 3 * 4096 + 5; }));
    EXPECT_EQ(sent_at_signal, 3u * 4096);
    EXPECT_EQ(read_bytes(c.fd, 3 * 4096 + 5), pattern(3 * 4096, 5) + "after");
}

TEST(DataSocketSend, AShortSendResumesTheShortenedPieceFirst)
{
    constexpr size_t total = 4 << 20;
    connected_t c(total, 65536, [](const sh_plain_socket& s) {
        const int size = 4096;
        ::setsockopt(s->iface()->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    const std::string data = pattern(total, 6);
    c.socket->send(text_buffer(data));
    // Nobody reads yet: the system takes only part of the single piece.
    EXPECT_TRUE(run_until(c.io, [&] { return !c.sent_sizes.empty(); }));
    ASSERT_LT(c.sent_sizes.front(), total);
    std::string got;
    std::thread reader([&] { got = read_bytes(c.fd, total, 20s); });
    EXPECT_TRUE(run_until(c.io, [&] { return c.socket->bytes_sent() == total; }, 20s));
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_GT(c.sent_sizes.size(), 1u);
}

// A buffer's callback runs on the io thread while the queue is cut; what it
// sends there goes out after that buffer, in a send of its own, and is never
// left unsent: a signal alone whose callback sends, and batches each sent by
// the callback of the one before (the socket takes one batch at a time).
// A send with no write under way runs no callback before it returns.
TEST(DataSocketSend, WhatACallbackSendsDuringTheCutFollowsInALaterSend)
{
    constexpr uint32_t chunk = 4096;
    // Two batches would fit one send.
    connected_t c(2 * chunk);
    bool signalled = false;
    c.socket->send(std::make_shared<signal_buffer>([&] {
        signalled = true;
        c.socket->send(text_buffer("after the signal"));
    }));
    EXPECT_TRUE(run_until(c.io, [&] { return signalled && c.socket->bytes_sent() == 16; }));
    EXPECT_EQ(read_bytes(c.fd, 16), "after the signal");

    constexpr unsigned batches = 8;
    std::string expected;
    for (unsigned i = 0; i < batches; ++i)
        expected += pattern(chunk, 10 + i);
    std::function<void(unsigned)> send_batch = [&](unsigned i) {
        if (i == batches)
            return;
        c.socket->send(network::stream::make_request_buffer(
            network::impl::make_request_from_cloned_data(expected.data() + i * chunk, chunk),
            [&send_batch, i] { send_batch(i + 1); }));
    };
    c.sent_sizes.clear();
    send_batch(0);
    std::string got;
    std::thread reader([&] { got = read_bytes(c.fd, batches * chunk); });
    EXPECT_TRUE(run_until(c.io, [&] { return c.socket->bytes_sent() == 16 + batches * chunk; }));
    reader.join();
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(c.sent_sizes, std::vector<unsigned>(batches, chunk));

    // Sent from the receive handler with no write under way: the buffer's
    // callback runs later, never inside send.
    bool fired = false, fired_inside_send = false;
    c.socket->set_on_recv([&](const shared_data&) {
        c.socket->send(network::stream::make_request_buffer(
            network::impl::make_request_from_cloned_data("reply", 5), [&] { fired = true; }));
        fired_inside_send = fired;
        return true;
    });
    ASSERT_EQ(::write(c.fd, "ping", 4), 4);
    EXPECT_TRUE(run_until(c.io, [&] { return fired && c.socket->bytes_sent() == 16 + batches * chunk + 5; }));
    EXPECT_FALSE(fired_inside_send);
    EXPECT_EQ(read_bytes(c.fd, 5), "reply");
}

// Batches each sent by the callback of the one before, to a reader that
// keeps up: once a write has completed, the next ones the system takes go out
// at once, without a pass through the context per write, and a run of them
// still ends, so that a handler posted meanwhile runs before the last batch.
TEST(DataSocketSend, WritesTheSystemTakesGoOutAtOnceInRunsThatLetOtherHandlersIn)
{
    constexpr uint32_t chunk = 4096;
    constexpr unsigned batches = 64;
    connected_t c(chunk);
    std::string expected;
    for (unsigned i = 0; i < batches; ++i)
        expected += pattern(chunk, 20 + i);
    std::optional<size_t> written_when_posted_ran;
    std::function<void(unsigned)> send_batch = [&](unsigned i) {
        if (i == 1)
            boost::asio::post(c.io, [&] { written_when_posted_ran = c.sent_sizes.size(); });
        if (i == batches)
            return;
        c.socket->send(network::stream::make_request_buffer(
            network::impl::make_request_from_cloned_data(expected.data() + i * chunk, chunk),
            [&send_batch, i] { send_batch(i + 1); }));
    };
    std::string got;
    std::thread reader([&] { got = read_bytes(c.fd, batches * chunk); });
    send_batch(0);
    EXPECT_TRUE(run_until(c.io, [&] { return c.socket->bytes_sent() == batches * chunk && written_when_posted_ran; }));
    reader.join();
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(c.sent_sizes, std::vector<unsigned>(batches, chunk));
    ASSERT_TRUE(written_when_posted_ran);
    EXPECT_GT(*written_when_posted_ran, 2u) << "each write waited for the context";
    EXPECT_LT(*written_when_posted_ran, batches) << "the writes kept the context to themselves";
}

// The send queue's list keeps its order while it fills and drains, and
// through the moves that give back the room of what was taken.
TEST(SocketQueueFifo, KeepsTheOrderThroughFillsAndDrains)
{
    utils::fifo_t<int> fifo;
    std::vector<int> taken;
    int next = 0;
    // Runs of pushes and pops: the head passes the point where the taken
    // room is given back, several times, with items still in the list.
    for (const auto& [pushes, pops] : std::vector<std::pair<int, int>>{{100, 70}, {50, 60}, {200, 150}, {10, 80}}) {
        for (int i = 0; i < pushes; ++i)
            fifo.push_back(next++);
        for (int i = 0; i < pops; ++i) {
            taken.push_back(fifo.front());
            fifo.pop_front();
        }
        ASSERT_EQ(fifo.size(), static_cast<size_t>(next) - taken.size());
    }
    std::vector<int> rest(fifo.begin(), fifo.end());
    EXPECT_EQ(fifo.take_all(), rest);
    EXPECT_TRUE(fifo.empty());
    taken.insert(taken.end(), rest.begin(), rest.end());
    std::vector<int> all(static_cast<size_t>(next));
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(taken, all);
}

// Sends leave in the order they were called, wherever they were called from:
// one from another thread while a write is under way, then one from a
// handler on the socket's strand (the receive handler, held until the first
// has been called).
TEST(DataSocketSend, SendsLeaveInTheOrderTheyWereCalled)
{
    peer_t peer;
    io_thread t;
    std::atomic<bool> connected{false};
    std::promise<void> in_handler, outside_sent;
    std::atomic<int> pings{0};
    sh_data_socket socket;
    socket = create_tcp_data_socket(
        t.io.get_executor(),
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                       static_cast<unsigned short>(peer.port())),
        [&](const sh_data_socket&) { return connected = true; },
        [&](const shared_data&) {
            if (pings++ == 0) {
                in_handler.set_value();
                outside_sent.get_future().wait();
                socket->send(text_buffer("C"));
            }
            return true;
        },
        [](const std::string&) {}, SS_SOCKET, 1024, 65536, true, [](const sh_plain_socket& s) {
            const int size = 4096;
            ::setsockopt(s->iface()->native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        });
    const int fd = peer.accept();
    for (int i = 0; i < 500 && !connected; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connected);
    // More than the system takes while nobody reads: the write stays under way.
    const std::string first = pattern(4 << 20, 9);
    socket->send(text_buffer(first));
    for (int i = 0; i < 500 && socket->bytes_sent() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(socket->bytes_sent(), 0u);
    ASSERT_LT(socket->bytes_sent(), first.size());

    write_all(fd, "ping");
    ASSERT_EQ(in_handler.get_future().wait_for(5s), std::future_status::ready);
    socket->send(text_buffer("B"));
    outside_sent.set_value();
    const std::string got = read_bytes(fd, first.size() + 2, 20s);
    ASSERT_EQ(got.size(), first.size() + 2);
    EXPECT_EQ(got.substr(first.size()), "BC");
    EXPECT_TRUE(got.compare(0, first.size(), first) == 0);
    boost::asio::post(t.io, [&] { socket->close(); });
    for (int i = 0; i < 100 && socket->is_opened(); ++i)
        std::this_thread::sleep_for(10ms);
    socket.reset();
}

TEST(DataSocketNames, WithThePointerSwitchTheNameAddsBothEndpointsAndTheAddress)
{
    endpoint_with_ptr = true;
    connected_t c;
    endpoint_with_ptr = false;
    const std::string remote = c.socket->remote_address_text(true);
    const std::string local = c.socket->local_address_text(true);
    EXPECT_EQ(remote, "tcp://127.0.0.1:" + std::to_string(c.peer.port()));
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(c.socket.get()));
    EXPECT_EQ(c.socket->name(), remote + "|" + local + "@" + address);
}

TEST(DataSocketDisconnect, PeerCloseGivesConnectionAbortedOnce)
{
    connected_t c;
    c.peer.close_connection();
    EXPECT_TRUE(run_until(c.io, [&] { return !c.disconnects.empty(); }));
    run_until(c.io, [] { return false; }, 50ms);
    EXPECT_EQ(c.disconnects, std::vector<std::string>{"connection aborted"});
    EXPECT_EQ(c.socket->close_reason(), "connection aborted");
}

TEST(DataSocketDisconnect, AThrowingSentHandlerAndAReadErrorReportOnce)
{
    connected_t c;
    c.socket->set_on_sent([](unsigned) -> bool { throw std::runtime_error("sent handler fails"); });
    c.socket->send(text_buffer("data"));
    EXPECT_TRUE(run_until(c.io, [&] { return !c.disconnects.empty(); }));
    c.peer.close_connection();
    run_until(c.io, [] { return false; }, 100ms);
    EXPECT_EQ(c.disconnects.size(), 1u);
}

TEST(DataSocketDisconnect, ASentHandlerReturningFalseAbortsAndLaterSendsAreDropped)
{
    connected_t c;
    c.socket->set_on_sent([](unsigned) { return false; });
    c.socket->send(text_buffer("first"));
    EXPECT_TRUE(run_until(c.io, [&] { return !c.socket->close_reason().empty(); }));
    EXPECT_EQ(c.socket->close_reason(), "aborted by callback");
    EXPECT_EQ(read_bytes(c.fd, 5), "first");
    c.socket->send(text_buffer("second"));
    run_until(c.io, [] { return false; }, 100ms);
    EXPECT_EQ(read_bytes(c.fd, 6, 100ms), "");
}

TEST(DataSocketDisconnect, ConnectingToAClosedPortEndsInDisconnectWithAReason)
{
    boost::asio::io_context io;
    bool connected = false;
    std::vector<std::string> reasons;
    sh_data_socket socket = create_data_socket(
        io.get_executor(), "tcp://127.0.0.1:" + std::to_string(closed_port()), 2193, nullptr,
        [&](const sh_data_socket&) { return connected = true; }, [](const shared_data&) { return true; },
        [&](const std::string& r) { reasons.push_back(r); }, SS_SOCKET, 1024, 8192);
    EXPECT_TRUE(run_until(io, [&] { return !reasons.empty(); }));
    EXPECT_FALSE(connected);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_NE(reasons[0].find("refused"), std::string::npos) << reasons[0];
    socket.reset();
}

// Every call passed on to a real socket; the fakes below change a few.
class forwarding_iface : public socket_iface {
public:
    explicit forwarding_iface(sh_socket_iface inner) : socket_iface(SS_SOCKET), inner_(std::move(inner)) {}
    void refresh_endpoints() override { inner_->refresh_endpoints(); }
    void open(error_code& ec) override { inner_->open(ec); }
    void close(error_code& ec) override { inner_->close(ec); }
    void shutdown(int how, error_code& ec) override { inner_->shutdown(how, ec); }
    void cancel(error_code& ec) override { inner_->cancel(ec); }
    void async_connect(completion_t h) override { inner_->async_connect(std::move(h)); }
    void async_receive(void* d, size_t n, sh_io_completion h, io_hold_t held, io_hold_t buffer) override
    {
        inner_->async_receive(d, n, std::move(h), std::move(held), std::move(buffer));
    }
    void async_send(const std::vector<boost::asio::const_buffer>& b, sh_io_completion h, io_hold_t held) override
    {
        inner_->async_send(b, std::move(h), std::move(held));
    }
    void set_non_blocking(bool on) override { inner_->set_non_blocking(on); }
    void set_linger(const std::string& n, bool on, int s) override { inner_->set_linger(n, on, s); }
    void set_option(const std::string& n, int v) override { inner_->set_option(n, v); }
    void set_ttl(const std::string& n, int h) override { inner_->set_ttl(n, h); }
    void set_no_delay(const std::string& n, bool on) override { inner_->set_no_delay(n, on); }
    runtime::lstr_t scheme(bool tls) const override { return inner_->scheme(tls); }
    std::string endpoint_text(bool local, bool port) const override { return inner_->endpoint_text(local, port); }
    std::string interface_name() const override { return inner_->interface_name(); }
    std::string connection_address_text() const override { return inner_->connection_address_text(); }
    std::string descriptor_text() const override { return inner_->descriptor_text(); }
    std::shared_ptr<network::sockaddr_t> remote_sockaddr() const override { return inner_->remote_sockaddr(); }
    std::string target_text() const override { return inner_->target_text(); }
    int native_handle() override { return inner_->native_handle(); }

protected:
    sh_socket_iface inner_;
};

// The reads of a unix-domain socket, the first ending in would-block.
class spurious_iface final : public forwarding_iface {
public:
    using forwarding_iface::forwarding_iface;
    void shutdown(int how, error_code& ec) override
    {
        ++shutdowns;
        inner_->shutdown(how, ec);
    }
    void async_receive(void* d, size_t n, sh_io_completion h, io_hold_t held, io_hold_t buffer) override
    {
        if (++reads == 1) {
            (*h)(boost::asio::error::would_block, 0);  // ready, but nothing is there
            return;
        }
        inner_->async_receive(d, n, std::move(h), std::move(held), std::move(buffer));
    }

    int reads = 0;
    int shutdowns = 0;
};

// Reads and sends that wait until the test ends them, as the system would:
// a failed read, a send that takes every byte its buffers point at.
class waiting_iface final : public forwarding_iface {
public:
    using forwarding_iface::forwarding_iface;
    void async_receive(void*, size_t, sh_io_completion h, io_hold_t held, io_hold_t buffer) override
    {
        read_ = {{}, std::move(h), std::move(held), std::move(buffer)};
    }
    void async_send(const std::vector<boost::asio::const_buffer>& b, sh_io_completion h, io_hold_t held) override
    {
        send_ = {b, std::move(h), std::move(held), nullptr};
    }

    bool sending() const { return send_.handler != nullptr; }
    // Ends the read under way, if any.
    void fail_read(const error_code& ec)
    {
        if (read_.handler)
            std::exchange(read_, {}).complete(ec, 0);
    }
    // The bytes the send took.
    std::string complete_send()
    {
        op_t op = std::exchange(send_, {});
        std::string bytes;
        for (const auto& b : op.buffers)
            bytes.append(static_cast<const char*>(b.data()), b.size());
        op.complete(error_code(), bytes.size());
        return bytes;
    }

private:
    struct op_t {
        std::vector<boost::asio::const_buffer> buffers;
        sh_io_completion handler;
        io_hold_t held, buffer;
        // As the socket does: the buffer goes first, what the operation
        // holds once its completion has run.
        void complete(const error_code& ec, size_t n)
        {
            buffer.reset();
            (*handler)(ec, n);
            held.reset();
        }
    };
    op_t read_, send_;
};

struct raw_pair_t {
    int fds[2];
    raw_pair_t() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~raw_pair_t()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    std::shared_ptr<unix_socket_t> adopt_first(boost::asio::io_context& io)
    {
        return std::make_shared<unix_socket_t>(io.get_executor(), boost::asio::local::stream_protocol(), fds[0]);
    }
};

TEST(DataSocketInput, WaitingBytesAreReadInPiecesOfAtMost65536)
{
    boost::asio::io_context io;
    raw_pair_t pair;
    const std::string data = pattern(100000, 7);
    write_all(pair.fds[1], data);
    std::vector<std::string> reads;
    sh_data_socket socket = create_data_socket(
        network::make_strand(io.get_executor()), pair.adopt_first(io), nullptr, false,
        [&](const shared_data& d) {
            std::string bytes;
            for (sh_block b = d->next(); b && !b->is_end(); b = d->next())
                bytes.append(b->view.ptr, b->view.len);
            reads.push_back(bytes);
            return true;
        },
        [](const std::string&) {}, SS_SOCKET, 1 << 20, 8192);
    EXPECT_TRUE(run_until(io, [&] { return reads.size() == 2; }));
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].size(), 65536u);
    EXPECT_EQ(reads[0] + reads[1], data);
    EXPECT_EQ(socket->bytes_received(), 100000u);
    socket->close();
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

// Readings one at a time: each is one receive, without a size query or a
// new registration of the descriptor before it.
TEST(DataSocketInput, AReadIsOneSystemCall)
{
    connected_t c;
    const int queries = size_queries, rearms = readiness_rearms;
    for (int i = 0; i < 50; ++i) {
        write_all(c.fd, pattern(100, i));
        ASSERT_TRUE(run_until(c.io, [&] { return c.received.size() == static_cast<size_t>(i + 1); }));
    }
    EXPECT_EQ(c.all_received().size(), 5000u);
    EXPECT_EQ(size_queries - queries, 0);
    EXPECT_LE(readiness_rearms - rearms, 2);
}

// A unix-domain data socket over spurious_iface, not yet started; its peer
// end is pair.fds[1].
struct spurious_socket_t {
    boost::asio::io_context io;
    raw_pair_t pair;
    std::shared_ptr<spurious_iface> fake =
        std::make_shared<spurious_iface>(std::make_shared<unix_socket_impl>(SS_SOCKET, pair.adopt_first(io)));
    std::shared_ptr<unixds_socket> socket = std::make_shared<unixds_socket>(io.get_executor(), fake, nullptr, false,
                                                                            SS_SOCKET, true, 1024, 8192, true);
};

TEST(DataSocketInput, AReadThatWouldBlockIsStartedAgainWithoutACallback)
{
    spurious_socket_t s;
    auto& [io, pair, fake, socket] = s;
    std::vector<std::string> reads;
    plain_socket::use_ready_socket(
        socket,
        [&](const shared_data& d) {
            reads.push_back(std::to_string(d->size()));
            return true;
        },
        [](const std::string&) {});
    run_until(io, [&] { return fake->reads >= 1; });
    EXPECT_TRUE(reads.empty());
    write_all(pair.fds[1], "hello");
    EXPECT_TRUE(run_until(io, [&] { return !reads.empty(); }));
    EXPECT_EQ(reads, std::vector<std::string>{"5"});
    EXPECT_EQ(fake->reads, 3) << "the read that would block, the one that got the bytes, the next one";

    // Shutting down twice reaches the system socket once.
    socket->shutdown();
    socket->shutdown();
    EXPECT_EQ(fake->shutdowns, 1);
    socket->close();
    EXPECT_EQ(fake->shutdowns, 1);
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

// Waiting bytes read 1 KiB at a time: a read that filled its buffer is
// followed at once by the next, without a pass through the context per read,
// and a run of them still ends, so that a handler posted meanwhile runs
// before the last read. A receiver that keeps what it got, or a block of it,
// never sees it overwritten by a later read.
TEST(DataSocketInput, FullReadsAreFollowedAtOnceInRunsThatLetOtherHandlersIn)
{
    constexpr size_t total = 64 * 1024;
    enum keep_t { keeps_nothing, keeps_data, keeps_a_block };
    for (const keep_t keep : {keeps_nothing, keeps_data, keeps_a_block}) {
        SCOPED_TRACE(keep == keeps_nothing ? "lets it go" : keep == keeps_data ? "keeps the data" : "keeps a block");
        connected_t c(8192, 1024);
        std::vector<shared_data> kept;
        std::vector<sh_block> kept_blocks;
        std::vector<std::string> copies;
        std::optional<size_t> reads_when_posted_ran;
        c.socket->set_on_recv([&](const shared_data& d) {
            if (copies.empty())
                boost::asio::post(c.io, [&] { reads_when_posted_ran = copies.size(); });
            std::string bytes;
            for (sh_block b = d->next(); b && !b->is_end(); b = d->next()) {
                bytes.append(b->view.ptr, b->view.len);
                if (keep == keeps_a_block)
                    kept_blocks.push_back(b);
            }
            copies.push_back(bytes);
            if (keep == keeps_data)
                kept.push_back(d);
            return true;
        });
        const std::string data = pattern(total, 11);
        write_all(c.fd, data);
        EXPECT_TRUE(run_until(c.io, [&] { return c.socket->bytes_received() == total && reads_when_posted_ran; }));
        std::string all;
        for (const auto& piece : copies) {
            EXPECT_LE(piece.size(), 1024u);
            all += piece;
        }
        EXPECT_TRUE(all == data);
        std::string held;
        for (const auto& d : kept) {
            d->seek_start();
            for (sh_block b = d->next(); b && !b->is_end(); b = d->next())
                held.append(b->view.ptr, b->view.len);
        }
        for (const auto& b : kept_blocks)
            held.append(b->view.ptr, b->view.len);
        EXPECT_TRUE(keep == keeps_nothing || held == data);
        ASSERT_TRUE(reads_when_posted_ran);
        EXPECT_GT(*reads_when_posted_ran, 2u) << "each read waited for the context";
        EXPECT_LT(*reads_when_posted_ran, total / 1024) << "the reads kept the context to themselves";
    }
}

// A receive handler that closes its socket: no read starts after it, so
// nothing keeps the system socket from its deferred close.
TEST(DataSocketInput, NoReadStartsAfterTheReceiveHandlerClosedTheSocket)
{
    spurious_socket_t s;
    auto& [io, pair, fake, socket] = s;
    int received = 0;
    plain_socket::use_ready_socket(
        socket,
        [&](const shared_data&) {
            ++received;
            socket->close();
            return true;
        },
        [](const std::string&) {});
    run_until(io, [&] { return fake->reads >= 1; });
    write_all(pair.fds[1], "hello");
    EXPECT_TRUE(run_until(io, [&] { return received == 1; }));
    run_until(io, [] { return false; }, 20ms);
    EXPECT_EQ(fake->reads, 2) << "the read that would block, the one that got the bytes";
    socket.reset();
    run_until(io, [] { return false; }, 20ms);
}

// A send waits for the system while the queue lets its buffers go: the error
// path clears the queue (a send called before a failed read was seen runs
// after it), the owner closes the socket, or drops it. The bytes the send
// points at stay until it has completed, and go then.
TEST(DataSocketSend, AWaitingSendKeepsItsBuffersUntilItCompletes)
{
    enum how_t { error_clears_the_queue, closed, dropped };
    for (const how_t how : {error_clears_the_queue, closed, dropped}) {
        SCOPED_TRACE(how == error_clears_the_queue ? "error" : how == closed ? "closed" : "dropped");
        boost::asio::io_context io;
        const auto settle = [&io] {
            io.restart();
            io.poll();
        };
        raw_pair_t pair;
        auto fake = std::make_shared<waiting_iface>(std::make_shared<unix_socket_impl>(SS_SOCKET, pair.adopt_first(io)));
        auto socket = std::make_shared<unixds_socket>(io.get_executor(), fake, nullptr, false, SS_SOCKET, true, 1024,
                                                      8192, true);
        plain_socket::use_ready_socket(socket, [](const shared_data&) { return true; }, [](const std::string&) {});
        const std::string data = pattern(3000, 12);
        bool released = false;
        socket->send(make_request_buffer(
            network::impl::make_request_from_cloned_data(data.data(), data.size(), [&](bool) { released = true; }),
            nullptr));
        settle();
        ASSERT_TRUE(fake->sending());
        std::weak_ptr<plain_socket> weak = socket;
        switch (how) {
        case error_clears_the_queue:
            fake->fail_read(boost::asio::error::connection_reset);
            socket->send(text_buffer("late"));
            settle();
            ASSERT_EQ(socket->close_reason(), "Connection reset by peer (code: 104)");
            break;
        case closed:
            socket->close();
            settle();
            break;
        case dropped:
            socket->close();
            socket.reset();
            settle();
            ASSERT_TRUE(weak.expired());
            break;
        }
        EXPECT_FALSE(released) << "let go under the waiting send";
        EXPECT_TRUE(fake->complete_send() == data);
        settle();
        EXPECT_TRUE(released);
        if (socket)
            socket->close();
        socket.reset();
        fake->fail_read(boost::asio::error::operation_aborted);  // as the close's cancel does
        settle();
    }
}

// Connect, both directions, close, over each kind of socket.
TEST(DataSocketKinds, ConnectSendReceiveClose)
{
    socket_dir_t dir;
    for (const bool unix_domain : {false, true}) {
        SCOPED_TRACE(unix_domain ? "unix" : "tcp");
        boost::asio::io_context io;
        std::unique_ptr<peer_t> peer =
            unix_domain ? std::make_unique<peer_t>(dir / "peer.sock") : std::make_unique<peer_t>();
        bool connected = false;
        std::string received;
        std::vector<std::string> disconnects;
        sh_data_socket socket = create_data_socket(
            io.get_executor(), peer->spec(), 2193, nullptr, [&](const sh_data_socket&) { return connected = true; },
            [&](const shared_data& d) {
                received += std::to_string(d->size());
                return true;
            },
            [&](const std::string& r) { disconnects.push_back(r); }, SS_SOCKET, 1024, 8192);
        EXPECT_TRUE(run_until(io, [&] { return connected; }));
        const int fd = peer->accept();
        EXPECT_TRUE(socket->is_opened());
        const int own_fd = std::dynamic_pointer_cast<plain_socket>(socket)->iface()->native_handle();
        EXPECT_TRUE(::fcntl(own_fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(socket->name().rfind(unix_domain ? "unx://" : "tcp://127.0.0.1:", 0), 0u) << socket->name();
        EXPECT_EQ(socket->interface_name(0), unix_domain ? "" : "lo");
        socket->send(text_buffer("ping"));
        EXPECT_TRUE(run_until(io, [&] { return socket->bytes_sent() == 4; }));
        EXPECT_EQ(read_bytes(fd, 4), "ping");
        write_all(fd, "pong!");
        EXPECT_TRUE(run_until(io, [&] { return received == "5"; }));
        socket->close();
        EXPECT_FALSE(socket->is_opened());
        EXPECT_TRUE(disconnects.empty());
        // The system socket closes once the cancelled wait has completed.
        std::atomic<bool> eof{false};
        std::thread watcher([&] { eof = sees_eof(fd, 5s); });
        run_until(io, [&] { return eof.load(); }, 5s);
        watcher.join();
        EXPECT_TRUE(eof);
        socket.reset();
        run_until(io, [] { return false; }, 20ms);
    }
}

// Flush blocks its caller: the io_context runs on a thread of its own.
TEST(DataSocketFlush, RefusedOnTheIoThreadAndBoundedByItsTimeout)
{
    peer_t peer;
    io_thread t;
    std::atomic<bool> connected{false};
    std::string refusal;
    sh_data_socket socket = create_data_socket(
        t.io.get_executor(), peer.spec(), 2193, nullptr,
        [&](const sh_data_socket& s) {
            try {
                s->flush(runtime::time::ticks_per_second);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
            connected = true;
            return true;
        },
        [](const shared_data&) { return true; }, [](const std::string&) {}, SS_SOCKET, 1024, 65536);
    const int fd = peer.accept();
    for (int i = 0; i < 500 && !connected; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connected);
    EXPECT_EQ(refusal, "dont call this function in socket executor thread");

    EXPECT_TRUE(socket->flush(5 * runtime::time::ticks_per_second));
    // A peer that does not read: the send path fills and the flush times out.
    const std::string block = pattern(1 << 20, 8);
    for (int i = 0; i < 32; ++i)
        socket->send(text_buffer(block));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket->flush(runtime::time::ticks_per_second / 5));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);

    std::thread reader([&] { read_bytes(fd, 32u << 20, 30s); });
    EXPECT_TRUE(socket->flush(30 * runtime::time::ticks_per_second));
    reader.join();
    boost::asio::post(t.io, [&] { socket->close(); });
    for (int i = 0; i < 100 && socket->is_opened(); ++i)
        std::this_thread::sleep_for(10ms);
    socket.reset();
}

}  // namespace

namespace {

TEST(DataSocketLog, FailedOperationLines)
{
    log_capture log("Socket:ERROR");
    struct row_t {
        error_code error;
        const char* line;
    } rows[] = {
        {boost::asio::error::connection_aborted, "sock: connection aborted, read operation cancelled"},
        {boost::asio::error::operation_aborted, "sock: read operation aborted"},
        {boost::asio::error::eof, "sock: connection rejected, read operation cancelled"},
        {boost::asio::error::connection_reset, "sock: unable to complete read operation because of "},
    };
    const char* const name = "sock";
    for (const row_t& row : rows)
        log_operation_error(SS_SOCKET, runtime::logging::LL_ERROR, runtime::lstr_t("read", 4), name, row.error);
    const auto texts = log.texts();
    ASSERT_EQ(texts.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(texts[i].rfind(rows[i].line, 0), 0u) << texts[i];
    EXPECT_NE(texts[3].find("(error " + std::to_string(ECONNRESET) + ")"), std::string::npos) << texts[3];
}

TEST(DataSocketInput, InputBuffersOnlyShrink)
{
    auto in = input::make(16);
    EXPECT_EQ(in->size(), 16u);
    in->resize(16);
    in->resize(5);
    EXPECT_EQ(in->size(), 5u);
    EXPECT_THROW(in->resize(6), exceptions_namespace::BUG_exception::shell);
    EXPECT_EQ(static_cast<const void*>(in->data()), static_cast<const void*>(reinterpret_cast<const char*>(in.get()) + input::header_size()));
}

}  // namespace

namespace {

int int_option(int fd, int level, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, option, &value, &size), 0);
    return value;
}

// An accepted socket carries no target: its family comes from the descriptor,
// so an IPv6 connection gets the hop limit. Failures log the shared setters'
// texts on "Socket".
TEST(DataSocketOptions, SettersOfTheSocketOptionsLibrary)
{
    boost::asio::io_context io;
    using tcp = boost::asio::ip::tcp;
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::make_address("::1"), 0));
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    auto accepted = std::make_shared<tcp_socket_t>(io.get_executor());
    listener.accept(*accepted);
    tcp_socket_impl adopted(SS_SOCKET, accepted);
    adopted.set_ttl("sock", 7);
    adopted.set_no_delay("sock", true);
    adopted.set_non_blocking(true);
    EXPECT_EQ(int_option(accepted->native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 7);
    EXPECT_EQ(int_option(accepted->native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_NE(::fcntl(accepted->native_handle(), F_GETFL) & O_NONBLOCK, 0);

    auto closed = std::make_shared<tcp_socket_t>(io.get_executor());
    tcp_socket_impl unopened(SS_SOCKET, closed);
    log_capture log("Socket:WARNING");
    unopened.set_ttl("sock", 7);
    unopened.set_no_delay("sock", true);
    unopened.set_linger("sock", true, 5);
    unopened.set_non_blocking(true);
    const auto texts = log.texts();
    const char* const lines[] = {"sock: unable to set IP_TTL option because of ",
                                 "sock: unable to set TCP_NODELAY socket mode because of ",
                                 "sock: unable to enable linger option because of ",
                                 ": unable to set O_NONBLOCK handle flag because of "};
    ASSERT_EQ(texts.size(), std::size(lines));
    for (size_t i = 0; i < std::size(lines); ++i)
        EXPECT_NE(texts[i].find(lines[i]), std::string::npos) << texts[i];
}

}  // namespace
