// Listeners over real loopback TCP and unix-domain sockets: names, the mode
// of the socket file, accepting without or with a failing handler, close and
// the 10-second restarts on the test clock.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "network/errors.hpp"
#include "network/stream/factory.hpp"
#include "socket_fixture.hpp"
#include "socket_dir.hpp"

namespace {

using namespace socket_test;
using namespace network::stream;
using runtime::logging::SS_SOCKSERV;

int connect_unix(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(const listen_socket& listener)
{
    const std::string text = listener.endpoint_text();
    return std::stoi(text.substr(text.rfind(':') + 1));
}

sh_listen_socket listen(boost::asio::io_context& io, const std::string& spec, on_connected_t handler)
{
    return create_listen_socket(io.get_executor(), io.get_executor(), spec, 2193, nullptr, std::move(handler),
                                SS_SOCKSERV, 1024, 8192);
}

TEST(Listener, TcpNamesFollowTheConfiguredOrTheBoundAddress)
{
    boost::asio::io_context io;
    auto any = listen(io, "tcp://0.0.0.0:0", nullptr);
    EXPECT_EQ(any->name(), "0.0.0.0:0");
    EXPECT_EQ(any->address_text(), "0.0.0.0:0");
    EXPECT_EQ(any->endpoint_text().rfind("tcp://0.0.0.0:", 0), 0u);
    EXPECT_NE(port_of(*any), 0);

    auto loopback = listen(io, "127.0.0.1:0", nullptr);
    EXPECT_EQ(loopback->name(), "127.0.0.1:" + std::to_string(port_of(*loopback)));
    loopback->set_name_form(false);
    EXPECT_EQ(loopback->name(), "tcp://127.0.0.1:" + std::to_string(port_of(*loopback)));
}

TEST(Listener, AcceptedConnectionsExchangeDataAndPeersGetTheirSockets)
{
    boost::asio::io_context io;
    std::vector<sh_data_socket> accepted;
    std::string received;
    auto listener = listen(io, "tcp://127.0.0.1:0", [&](const sh_data_socket& s) {
        s->set_on_recv([&](const shared_data& d) {
            received += std::to_string(d->size());
            return true;
        });
        accepted.push_back(s);
        return true;
    });
    const int fd = connect_tcp(port_of(*listener));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(run_until(io, [&] { return accepted.size() == 1; }));
    EXPECT_EQ(accepted[0]->name().rfind("tcp://127.0.0.1:", 0), 0u);
    const int accepted_fd = std::dynamic_pointer_cast<plain_socket>(accepted[0])->iface()->native_handle();
    EXPECT_TRUE(::fcntl(accepted_fd, F_GETFD) & FD_CLOEXEC);
    write_all(fd, "hello");
    EXPECT_TRUE(run_until(io, [&] { return received == "5"; }));
    accepted[0]->send(std::make_shared<string_buffer>(std::string("back")));
    EXPECT_TRUE(run_until(io, [&] { return accepted[0]->bytes_sent() == 4; }));
    EXPECT_EQ(read_bytes(fd, 4), "back");
    ::close(fd);
    for (auto& s : accepted)
        s->close();
    accepted.clear();
    listener.reset();
    run_until(io, [] { return false; }, 20ms);
}

TEST(Listener, WithoutAHandlerOrWithAThrowingOneConnectionsCloseAndAcceptingGoesOn)
{
    boost::asio::io_context io;
    log_capture log("Socket/Server:ERROR");
    int calls = 0;
    auto none = listen(io, "tcp://127.0.0.1:0", nullptr);
    auto throwing = listen(io, "tcp://127.0.0.1:0", [&](const sh_data_socket&) -> bool {
        ++calls;
        throw std::runtime_error("handler fails");
    });
    for (auto* listener : {none.get(), throwing.get()}) {
        for (int i = 0; i < 2; ++i) {
            const int fd = connect_tcp(port_of(*listener));
            ASSERT_GE(fd, 0);
            std::atomic<bool> eof{false};
            std::thread watcher([&] { eof = sees_eof(fd); });
            run_until(io, [&] { return eof.load(); });
            watcher.join();
            EXPECT_TRUE(eof) << listener->name() << " connection " << i;
            ::close(fd);
        }
    }
    EXPECT_EQ(calls, 2);
    bool logged = false;
    for (const auto& text : log.texts())
        logged = logged || text.find(": unable to execute application connect handler") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(Listener, UnixStaleSocketIsReplacedAndTheFileGoesAfterClose)
{
    socket_dir_t dir;
    const std::string path = dir / "listen.sock";
    boost::asio::io_context io;
    { peer_t stale(path); }  // a socket file of ours that nobody listens on
    log_capture log("ALL:DEBUG3");
    auto listener = listen(io, "unx://" + path, nullptr);
    EXPECT_EQ(log.containing("File \"" + path + "\" deleted successfully").size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(listener->name(), path);
    const int fd = connect_unix(path);
    EXPECT_GE(fd, 0);
    run_until(io, [] { return false; }, 20ms);
    ::close(fd);

    // An accept is pending: the file goes once its cancellation completed.
    const auto closed_at = std::chrono::steady_clock::now();
    listener->close();
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(run_until(io, [&] { return ::lstat(path.c_str(), &st) != 0; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2s);
    EXPECT_EQ(log.containing("File \"" + path + "\" deleted successfully").size(), 2u);
    listener.reset();
}

TEST(Listener, UnixSocketModeSeenByARacingProcess)
{
    socket_dir_t dir;
    const std::string path = dir / "race.sock";
    boost::asio::io_context io;
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0}, wrong{0};
    std::thread watcher([&] {
        struct stat s {};
        while (!stop) {
            if (::lstat(path.c_str(), &s) == 0) {
                ++seen;
                if ((s.st_mode & 0777) != 0700)
                    ++wrong;
            }
        }
    });
    for (int i = 0; i < 3; ++i) {
        auto listener = listen(io, path, nullptr);
        listener->close();
        run_until(io, [&] { struct stat s {}; return ::lstat(path.c_str(), &s) != 0; }, 3s);
    }
    stop = true;
    watcher.join();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

TEST(Listener, AnotherUsersOrANonSocketFileIsNeverRemoved)
{
    socket_dir_t dir;
    const std::string path = dir / "taken";
    { std::ofstream(path) << "data"; }
    boost::asio::io_context io;
    EXPECT_THROW(listen(io, "unx://" + path, nullptr), exceptions_namespace::network_exception::shell);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Listener, DestroyingTheListenerEndsItsRestarts)
{
    network::timers::manual_time time;
    boost::asio::io_context io;
    socket_debug = true;
    log_capture log("Socket/Server:ERROR");
    const auto starts = [&] {
        int n = 0;
        for (const auto& text : log.texts())
            n += text.find("start async accept entered") != std::string::npos;
        return n;
    };
    auto listener = listen(io, "tcp://127.0.0.1:0", nullptr);
    EXPECT_EQ(starts(), 1);
    listener->close();  // the pending accept ends, a restart is scheduled
    const auto settle = [&] { run_until(io, [] { return false; }, 50ms); };
    settle();
    time.advance(runtime::time::ticks_per_second);  // the deferred close ends the acceptor
    settle();
    time.advance(runtime::time::ticks_per_second * 9);
    EXPECT_TRUE(run_until(io, [&] { return starts() == 2; }));
    settle();  // that start failed on the closed acceptor and was scheduled again
    time.advance(runtime::time::ticks_per_second * 10);
    EXPECT_TRUE(run_until(io, [&] { return starts() == 3; }));
    settle();
    listener.reset();
    time.advance(runtime::time::ticks_per_second * 10);
    run_until(io, [] { return false; }, 50ms);
    time.advance(runtime::time::ticks_per_second * 10);
    run_until(io, [] { return false; }, 50ms);
    EXPECT_EQ(starts(), 3);
    socket_debug = false;
}

}  // namespace
