#include "agent/core/client_acceptor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem/exception.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "agent/base/utils.hpp"
#include "agent/core/client_peer.hpp"
#include "agent/core/messages_store.hpp"
#include "child_process.hpp"
#include "client_end.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "messages_fixture.hpp"
#include "shell_output.hpp"
#include "socket_dir.hpp"
#include "temp_dir.hpp"

namespace {

using qe::ClientMessage;
using qe::ServerMessage;

// A client socket connected to `path`; -1 when the connection fails.
int connect_to(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to `path` made with the effective uid and gid given, which the
// server reads as the peer's credentials.
int connect_as(const std::string& path, uid_t uid, gid_t gid)
{
    if (::setegid(gid) != 0 || ::seteuid(uid) != 0)
        return -1;
    const int fd = connect_to(path);
    if (::seteuid(0) != 0 || ::setegid(0) != 0)
        std::abort();
    return fd;
}

// A process of the user nobody that makes its connections with `body`, tells
// the test its outcome (body's result) and keeps them, reading nothing, until
// released.
class nobody_t {
public:
    explicit nobody_t(const std::function<int()>& body)
    {
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            const char outcome = static_cast<char>(body());
            if (::write(ready[1], &outcome, 1) != 1)
                _exit(4);
            char none;
            while (::read(hold[0], &none, 1) > 0) {
            }
            _exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ready_ = ready[0];
        hold_ = hold[1];
        ::fcntl(ready_, F_SETFL, O_NONBLOCK);
    }
    ~nobody_t() { release(); }
    nobody_t(const nobody_t&) = delete;
    nobody_t& operator=(const nobody_t&) = delete;

    pid_t pid() const { return pid_; }
    // The body's outcome once it has ended; -1 before.
    int outcome()
    {
        char c;
        if (outcome_ < 0 && ::read(ready_, &c, 1) == 1)
            outcome_ = static_cast<unsigned char>(c);
        return outcome_;
    }
    // Closes the connections and waits for the process.
    void release()
    {
        if (pid_ <= 0)
            return;
        ::close(hold_);
        ::close(ready_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int hold_ = -1;
    int outcome_ = -1;
};

// A socket file at `path` the way a crashed run leaves it.
bool leave_stale_socket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

class ClientAcceptor : public ::testing::Test {
protected:
    void SetUp() override { ::chmod(dir.path().c_str(), 0755); }

    std::shared_ptr<qe_client_acceptor_t> make(std::string group = "", qe_client_limits_t limits = {})
    {
        return std::make_shared<qe_client_acceptor_t>(
            io, [this]() -> qe_server_messages_store_t& { return store; }, [this] { return path; }, std::move(group),
            limits);
    }
    // Limits the process to 64 descriptors. The sanitizers need a descriptor
    // for their first check of each virtual call: those calls are made first.
    bool limit_descriptors(network::timers::manual_time& time)
    {
        auto warm = network::timers::make_steady(io.get_executor());
        warm->expires_after(1);
        warm->async_wait([](const boost::system::error_code&) {});
        time.advance(std::chrono::milliseconds(1));
        io.run_for(std::chrono::milliseconds(10));
        const rlimit limit{64, 64};
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    // Runs the io_context until `process` has made its connections.
    int outcome_of(nobody_t& process)
    {
        network::timers::run_until(
            io, [&] { return process.outcome() >= 0; }, std::chrono::seconds(60));
        return process.outcome();
    }
    // A client answered through the server at `where`.
    bool answered(client_end_t& c, std::uint64_t serial)
    {
        c.send(request(ClientMessage::GET_SERVERS_REQUEST, serial));
        const auto m = c.next(io);
        return m.tag() == ServerMessage::GET_SERVERS_RESPONSE && m.serial() == serial;
    }
    std::vector<std::string> lines_with(const std::string& part) const { return log.lines_with(part); }

    socket_dir_t dir;
    boost::asio::io_context io;
    bool show = false;
    qe_server_messages_store_t store{
        io, {[this] { return dir.path(); }, [] { return std::uint64_t{0}; }, [this] { return show; }}};
    std::string path = dir / "client.sock";
    agent_log_capture_t log;
    std::shared_ptr<recording_sink_t>& sink = log.sink;
};

TEST_F(ClientAcceptor, PathLengthsUpTo103Bytes)
{
    const std::string base = dir.path() + "/";
    for (const std::size_t size : {std::size_t{103}, std::size_t{104}, std::size_t{108}}) {
        path = base + std::string(size - base.size(), 'p');
        ASSERT_EQ(path.size(), size);
        auto server = make();
        if (size <= qe_client_acceptor_t::max_path_size) {
            server->configure();
            EXPECT_TRUE(server->is_listening());
            continue;
        }
        try {
            server->configure();
            ADD_FAILURE() << size;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
        }
        EXPECT_EQ(server->socket_path(), path);
    }
}

TEST_F(ClientAcceptor, TheSocketIsForEveryUserWhateverTheUmask)
{
    const mode_t previous = ::umask(077);
    auto server = make();
    server->configure();
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(lines_with("Info: Server on \"" + path + "\" started").size(), 1u);
}

// The accept queue is the longest the system grants (ss shows a listening
// socket's queue size as its Send-Q), so that connections of some users
// queue behind those of others instead of being refused.
TEST_F(ClientAcceptor, TheAcceptQueueIsTheSystemsLongest)
{
    const std::string largest = shell_output("cat /proc/sys/net/core/somaxconn");
    ASSERT_FALSE(largest.empty());
    auto server = make();
    server->configure();
    std::istringstream row(shell_output("ss -lxnH src '" + path + "'"));
    std::string type, state, queued, queue;
    row >> type >> state >> queued >> queue;
    EXPECT_EQ(state, "LISTEN");
    EXPECT_EQ(queue + "\n", largest);
}

TEST_F(ClientAcceptor, AStaleSocketGoesOtherFilesStay)
{
    ASSERT_TRUE(leave_stale_socket(path));
    auto server = make();
    server->configure();
    EXPECT_TRUE(server->is_listening());
    client_end_t client(connect_to(path));
    EXPECT_TRUE(answered(client, 1));
    server.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    const struct {
        const char* what;
        std::function<void()> make;
    } others[] = {
        {"regular file", [&] { put_file(path, "keep me"); }},
        {"symbolic link", [&] { ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), path.c_str()), 0); }},
    };
    for (const auto& other : others) {
        ::unlink(path.c_str());
        other.make();
        struct stat before {};
        ::lstat(path.c_str(), &before);
        const auto errors = lines_with("Error: Server on \"" + path + "\": the file there is not a socket").size();
        auto s = make();
        try {
            s->configure();
            ADD_FAILURE() << other.what;
        } catch (const boost::filesystem::filesystem_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
        }
        EXPECT_EQ(lines_with("Error: Server on \"" + path + "\": the file there is not a socket").size(), errors + 1)
            << other.what;
        // Neither the failed start nor going away touches it.
        s.reset();
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << other.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << other.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << other.what;
    }
    EXPECT_EQ(get_file(dir / "elsewhere"), "");
    ::unlink(path.c_str());
    put_file(path, "keep me");
    EXPECT_EQ(get_file(path), "keep me");
}

// The stale socket is checked and removed in the directory the path named
// at the check: a directory swapped in along the path before the removal
// loses nothing.
TEST_F(ClientAcceptor, AStaleSocketIsRemovedFromTheDirectoryItWasFoundIn)
{
    ASSERT_EQ(::mkdir((dir / "checked").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("checked", (dir / "via").c_str()), 0);
    path = dir / "via/client.sock";
    ASSERT_TRUE(leave_stale_socket(path));
    put_file(dir / "other/client.sock", "keep me");
    qe_client_acceptor_t::set_before_unlink_for_tests([&] {
        EXPECT_EQ(::unlink((dir / "via").c_str()), 0);
        EXPECT_EQ(::symlink("other", (dir / "via").c_str()), 0);
    });
    auto server = make();
    EXPECT_THROW(server->configure(), boost::filesystem::filesystem_error);
    qe_client_acceptor_t::set_before_unlink_for_tests({});
    EXPECT_EQ(get_file(dir / "other/client.sock"), "keep me");
    EXPECT_NE(::access((dir / "checked/client.sock").c_str(), F_OK), 0);
}

TEST_F(ClientAcceptor, ReconfigurationKeepsOrMovesTheServer)
{
    auto server = make();
    server->configure();
    client_end_t first(connect_to(path));
    EXPECT_TRUE(answered(first, 1));
    server->configure();
    EXPECT_TRUE(answered(first, 2));
    EXPECT_TRUE(lines_with(" stopped").empty());

    const std::string old_path = path;
    path = dir / "moved.sock";
    server->configure();
    EXPECT_NE(::access(old_path.c_str(), F_OK), 0);
    EXPECT_EQ(connect_to(old_path), -1);
    // Clients already accepted stay.
    EXPECT_TRUE(answered(first, 3));
    client_end_t second(connect_to(path));
    EXPECT_TRUE(answered(second, 4));
    const auto info = lines_with("Info: ");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[1], "Info: Server on \"" + old_path + "\" stopped");
    EXPECT_EQ(info[2], "Info: Server on \"" + path + "\" started");

    // An empty path turns it off; closing logs no error and accepts no more.
    path = "";
    server->configure();
    EXPECT_FALSE(server->is_listening());
    io.restart();
    io.poll();
    EXPECT_TRUE(lines_with("Error: ").empty());
    EXPECT_TRUE(answered(second, 5));
    server.reset();
    EXPECT_EQ(lines_with("Debug: Server on \"\" destroyed").size(), 1u);
}

TEST_F(ClientAcceptor, AnUnreachableDirectoryFailsWithUnlink)
{
    ::mkdir((dir / "private").c_str(), 0700);
    path = dir / "private/client.sock";
    const int status = run_forked(
        [&] {
            auto server = make();
            try {
                server->configure();
            } catch (const boost::filesystem::filesystem_error& e) {
                const std::string what = e.what();
                return what.find("unlink") != std::string::npos && what.find(path) != std::string::npos &&
                               e.code() == boost::system::error_code(EACCES, boost::system::system_category())
                           ? 0
                           : 1;
            }
            return 2;
        },
        true);
    EXPECT_EQ(status, 0);
}

TEST_F(ClientAcceptor, RunningOutOfDescriptorsPausesAcceptingForASecond)
{
    const int status = run_forked([&] {
        network::timers::manual_time time;
        auto server = make();
        server->configure();
        if (!limit_descriptors(time))
            return 10;
        client_end_t client(connect_to(path));
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fillers.push_back(fd);
        network::timers::run_until(
            io, [&] { return !lines_with(": accept: Too many open files; accepting again in 1 s").empty(); });
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        if (lines_with(": accept: Too many open files; accepting again in 1 s").size() != 1)
            return 11;
        for (int fd : fillers)
            ::close(fd);
        client.send(request(ClientMessage::GET_SERVERS_REQUEST, 7));
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
        client.pump();
        if (!client.messages().empty())
            return 12;
        time.advance(std::chrono::seconds(1));
        const auto m = client.next(io);
        return m.serial() == 7 && m.error().code() == zv::EC_INVALID_STATE ? 0 : 13;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ClientAcceptor, ConnectionsBeyondTheCountAreClosedAtOnce)
{
    // 100 connections of another user against a server of 3 links, with 64
    // descriptors: the server never runs out of them.
    const int status = run_forked([&] {
        network::timers::manual_time time;
        auto server = make("", {.links = 3, .kept = 0});
        server->configure();
        nobody_t clients([&] {
            std::vector<int> fds;
            for (int i = 0; i < 100; ++i)
                fds.push_back(connect_to(path));
            // Counts the connections the server closes; the others stay.
            int closed = 0;
            for (int rounds = 0; closed < 97 && rounds < 3000; ++rounds) {
                for (int& fd : fds) {
                    char c;
                    const auto n = fd < 0 ? 1 : ::recv(fd, &c, 1, MSG_DONTWAIT);
                    // The end of the connection, or a reset.
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        ++closed;
                        fd = -1;
                    }
                }
                ::usleep(10000);
            }
            return closed;
        });
        if (!limit_descriptors(time))
            return 10;
        if (const int closed = outcome_of(clients); closed != 97) {
            std::fprintf(stderr, "the server closed %d connections, not 97\n", closed);
            return 11;
        }
        if (server->links().count() != 3)
            return 12;
        const auto warnings = lines_with("Warning: ");
        if (warnings.size() != 1 ||
            warnings[0] != "Warning: Server on " + qe::utils::path_quoted(path) +
                               ": 3 clients are connected, the most allowed; the connection of uid 65534 gid 65534 "
                               "pid " +
                               std::to_string(clients.pid()) + " is closed")
            return 13;
        if (!lines_with("accept: ").empty())
            return 14;
        // One Warning a second at most, counting those it left out. Root's
        // connection takes the place of the other user's oldest link.
        time.advance(std::chrono::seconds(1));
        client_end_t late(connect_to(path));
        if (!answered(late, 2))
            return 15;
        const auto next = lines_with("Warning: ");
        if (next.size() != 2 ||
            next[1].find(": 3 clients are connected, the most allowed; the oldest link of uid 65534 is closed for the "
                         "connection of uid 0 gid 0 pid " +
                         std::to_string(::getpid()) + " (and 96 more since the last such line)") == std::string::npos)
            return 16;
        // The links that leave make room.
        clients.release();
        if (!network::timers::run_until(io, [&] { return server->links().count() == 1; }))
            return 17;
        client_end_t root(connect_to(path));
        return answered(root, 3) ? 0 : 18;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ClientAcceptor, BadConnectionsShareOneWarningASecond)
{
    network::timers::manual_time time;
    auto server = make("", {.links = 2});
    server->configure();
    client_end_t idle(connect_to(path));
    ASSERT_TRUE(answered(idle, 1));
    const std::string bad[] = {
        std::string(4, '\0'),
        std::string(4, '\xff'),
        client_end_t::frame("\xff\xff\xff"),
        client_end_t::frame(request(ClientMessage::GET_STATIONS_REQUEST).SerializeAsString()),
    };
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(run_until(io, [&] { return server->links().count() == 1; }));
        client_end_t c(connect_to(path));
        c.send_raw(bad[i % std::size(bad)]);
        ASSERT_TRUE(c.wait_closed(io)) << i;
    }
    ASSERT_TRUE(run_until(io, [&] { return server->links().count() == 1; }));
    client_end_t second(connect_to(path));
    ASSERT_TRUE(answered(second, 2));
    client_end_t beyond(connect_to(path));
    ASSERT_TRUE(beyond.wait_closed(io));
    ASSERT_EQ(lines_with("Warning: ").size(), 1u);
    EXPECT_NE(lines_with("Warning: ")[0].find(": Invalid IPC message size"), std::string::npos);

    // The server's refusal a second later counts the lines of the links.
    time.advance(std::chrono::seconds(1));
    client_end_t late(connect_to(path));
    ASSERT_TRUE(late.wait_closed(io));
    const auto warnings = lines_with("Warning: ");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], "Warning: Server on " + qe::utils::path_quoted(path) +
                               ": 2 clients are connected, the most allowed; the connection of uid 0 gid 0 pid " +
                               std::to_string(::getpid()) + " is closed (and 25 more since the last such line)");
}

TEST_F(ClientAcceptor, OneUserHoldsItsShareRootIsAnswered)
{
    auto server = make();
    server->configure();
    std::vector<std::unique_ptr<client_end_t>> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(std::make_unique<client_end_t>(connect_as(path, 65534, 65534)));
    const auto closed = [&] { return std::count_if(idle.begin(), idle.end(), [](auto& c) { return !c->pump(); }); };
    ASSERT_TRUE(run_until(io, [&] { return closed() == 32; }));
    EXPECT_EQ(server->links().count(), 8u);
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(idle[i]->closed()) << i;
    client_end_t root(connect_to(path));
    EXPECT_TRUE(answered(root, 1));
    const auto warnings = lines_with("Warning: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Warning: Server on " + qe::utils::path_quoted(path) +
                               ": uid 65534 has 8 client links, the most one user may have; the connection of uid "
                               "65534 gid 65534 pid " +
                               std::to_string(::getpid()) + " is closed");
}

TEST_F(ClientAcceptor, UsersLeaveRoomForRootAndTheAdministrators)
{
    network::timers::manual_time time;
    // Four links, two of one user, one of them kept for root and the group
    // daemon (gid 1).
    auto server = make("daemon", {.links = 4, .per_uid = 2, .kept = 1});
    server->configure();
    const std::string users = "3 clients of users other than root and the administrators are connected, the most "
                              "allowed; ";
    const struct {
        uid_t uid;
        gid_t gid;
        // The Warning after "Server on PATH: ", up to " pid"; none when empty.
        std::string warning;
        bool refused;
        // The connection whose link is closed for this one.
        int displaced;
    } steps[] = {
        {1001, 1001, "", false, -1},
        {1001, 1001, "", false, -1},
        {1001, 1001, "uid 1001 has 2 client links, the most one user may have; the connection of uid 1001 gid 1001",
         true, -1},
        {1002, 1002, "", false, -1},
        {1003, 1003, users + "the oldest link of uid 1001 is closed for the connection of uid 1003 gid 1003", false, 0},
        {1002, 1002, users + "the connection of uid 1002 gid 1002", true, -1},
        {0, 0, "", false, -1},
        {1004, 1,
         "4 clients are connected, the most allowed; the oldest link of uid 1001 is closed for the connection of uid "
         "1004 gid 1",
         false, 1},
        {0, 0, "4 clients are connected, the most allowed; the connection of uid 0 gid 0", true, -1},
    };
    std::vector<std::unique_ptr<client_end_t>> clients;
    std::vector<bool> open;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& step = steps[i];
        time.advance(std::chrono::seconds(1));
        const auto warnings = lines_with("Warning: ").size();
        clients.push_back(std::make_unique<client_end_t>(connect_as(path, step.uid, step.gid)));
        open.push_back(!step.refused);
        if (step.displaced >= 0)
            open[step.displaced] = false;
        const auto links = static_cast<std::size_t>(std::count(open.begin(), open.end(), true));
        ASSERT_TRUE(run_until(io, [&] {
            for (std::size_t k = 0; k < clients.size(); ++k)
                if (clients[k]->pump() != open[k])
                    return false;
            return server->links().count() == links;
        })) << i;
        const auto lines = lines_with("Warning: ");
        if (step.warning.empty()) {
            EXPECT_EQ(lines.size(), warnings) << i;
            continue;
        }
        ASSERT_EQ(lines.size(), warnings + 1) << i;
        EXPECT_EQ(lines.back(), "Warning: Server on " + qe::utils::path_quoted(path) + ": " + step.warning + " pid " +
                                    std::to_string(::getpid()) + (step.refused ? " is closed" : ""));
    }
    for (std::size_t k = 0; k < clients.size(); ++k)
        EXPECT_EQ(open[k] && answered(*clients[k], k), open[k]) << k;
}

TEST_F(ClientAcceptor, TheLinkHoldingMostGoesWhenAllHoldTheCap)
{
    constexpr std::uint64_t cap = 2 << 20;
    // A second between the closes, each of which has its Warning.
    network::timers::manual_time time;
    show = true;
    ASSERT_TRUE(configure_and_open(store, io));
    auto server = make("", {32, cap});
    server->configure();
    client_end_t reader(connect_to(path));
    reader.send(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS));
    ASSERT_EQ(reader.next(io).tag(), ServerMessage::SHOW_NOTIFICATIONS_INFO);

    // Two subscribers that never read, and a frame announced and never sent.
    const auto subscribe =
        client_end_t::frame(request(ClientMessage::SUBSCRIBE_TO_SHOW_NOTIFICATIONS).SerializeAsString());
    nobody_t hogs([&] {
        for (int i = 0; i < 2; ++i) {
            const int fd = connect_to(path);
            if (fd < 0 || ::write(fd, subscribe.data(), subscribe.size()) != static_cast<ssize_t>(subscribe.size()))
                return 1;
        }
        const int fd = connect_to(path);
        const std::uint32_t announced = cap - (64 << 10);
        return fd >= 0 && ::write(fd, &announced, 4) == 4 ? 0 : 2;
    });
    ASSERT_EQ(outcome_of(hogs), 0);
    ASSERT_TRUE(run_until(io, [&] { return lines_with("--> SUBSCRIBE_TO_SHOW_NOTIFICATIONS").size() == 3; }));
    ASSERT_TRUE(run_until(io, [&] { return server->links().held() > cap / 2; }));

    const std::string who = "uid 65534 gid 65534 pid " + std::to_string(hogs.pid()) + " takes ";
    std::uint64_t most = 0;
    for (int i = 0; i < 40 && lines_with(who).size() < 3; ++i) {
        auto n = notification("n" + std::to_string(i));
        n.set_body(std::string(128 << 10, 'b'));
        time.advance(std::chrono::seconds(1));
        add_and_wait(store, io, {n});
        const auto m = reader.next(io);
        ASSERT_EQ(m.tag(), ServerMessage::NOTIFICATIONS_ADDED);
        ASSERT_EQ(m.notifications(0).uuid(), n.uuid());
        most = std::max(most, server->links().held());
    }
    // Each link of the other user was closed in turn, the reader never.
    EXPECT_EQ(lines_with(who).size(), 3u);
    EXPECT_EQ(lines_with("Warning: ").size(), 3u);
    EXPECT_LE(most, cap);
    EXPECT_EQ(server->links().count(), 1u);
    EXPECT_TRUE(answered(reader, 9));
    EXPECT_LE(server->links().held(), 3 * cf_ipc_link_t::usual_buffer_capacity);
}

TEST_F(ClientAcceptor, PeersAreTheKernelsCredentials)
{
    auto server = make();
    server->configure();
    // Another user's process is refused a change; root is not.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            _exit(3);
        const int fd = connect_to(path);
        if (fd < 0)
            _exit(4);
        const auto frame = client_end_t::frame(request(ClientMessage::REMOVE_NOTIFICATIONS_ALL, 5).SerializeAsString());
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            _exit(5);
        char header[4];
        std::uint32_t size = 0;
        if (::recv(fd, header, 4, MSG_WAITALL) != 4)
            _exit(6);
        std::memcpy(&size, header, 4);
        std::string body(size, '\0');
        if (::recv(fd, body.data(), size, MSG_WAITALL) != static_cast<ssize_t>(size))
            _exit(7);
        qe::ServerMessage m;
        _exit(m.ParseFromString(body) && m.tag() == ServerMessage::NOTIFICATIONS_REMOVED_ALL &&
                      m.error().code() == zv::EC_PERMISSION_DENIED
                  ? 0
                  : 8);
    }
    int status = -1;
    EXPECT_TRUE(network::timers::run_until(io, [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto refused = lines_with("REMOVE_NOTIFICATIONS_ALL refused: uid 65534 gid 65534 pid " + std::to_string(pid));
    EXPECT_EQ(refused.size(), 1u);

    client_end_t root(connect_to(path));
    root.send(request(ClientMessage::REMOVE_NOTIFICATIONS_ALL, 6));
    EXPECT_TRUE(answered(root, 7));
    EXPECT_EQ(lines_with(" refused: ").size(), 1u);
}

TEST(ClientPeer, TheAdministrativeGroup)
{
    EXPECT_EQ(qe_group_id("root"), 0u);
    EXPECT_EQ(qe_group_id(""), static_cast<gid_t>(-1));
    EXPECT_EQ(qe_group_id("no-such-group-here"), static_cast<gid_t>(-1));
    // A member by its primary or a supplementary group; others are not.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const auto self = qe_client_peer_t::of_socket(pair[0], static_cast<gid_t>(-1));
    EXPECT_EQ(self.uid, ::geteuid());
    EXPECT_EQ(self.pid, ::getpid());
    EXPECT_EQ(self.may_change, ::geteuid() == 0);
    const auto member = qe_client_peer_t::of_socket(pair[0], ::getegid());
    EXPECT_TRUE(member.may_change);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(qe_client_peer_t::of_socket(-1, 0).may_change);
}

}  // namespace
