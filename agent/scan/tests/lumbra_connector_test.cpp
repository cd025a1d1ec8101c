// The scanning-service connector on the test clock: when it asks the daemon,
// how it connects to the path it gets (a real listening socket), and the
// back-off between attempts.

#include "agent/scan/lumbra_connector.hpp"

#include "frame/app/error_category.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "network/timers/manual_time.hpp"
#include "scan_fakes.hpp"
#include "socket_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct recording_delegate_t : qe_lumbra_connector_t::delegate_t {
    void on_lumbra_connector_connected(cf_ipc_socket_t socket) override
    {
        sockets.push_back(std::move(socket));
    }
    void on_lumbra_connector_error(std::exception_ptr error) override
    {
        errors.push_back(exception_ptr_text(error));
        codes.push_back(exception_ptr_to_error_code(error));
    }
    std::vector<cf_ipc_socket_t> sockets;
    std::vector<std::string> errors;
    std::vector<boost::system::error_code> codes;
};

struct connector_harness_t {
    connector_harness_t()
    {
        cf_log_level = cf_log_t::Debug;
        cf_log_install(sink);
    }
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s)
    {
        return network::timers::run_until(io, done, limit);
    }
    // The delays of the "Next retry in <ms> ms" lines, in order.
    std::vector<long> delays() const
    {
        std::vector<long> out;
        for (const auto& line : sink->lines)
            if (auto at = line.find("Next retry in "); at != std::string::npos)
                out.push_back(std::stol(line.substr(at + 14)));
        return out;
    }
    // Lets the armed timer fire.
    void pass(std::chrono::nanoseconds time)
    {
        clock.advance(time);
        run_until([] { return false; }, 20ms);
    }

    std::shared_ptr<recording_sink_t> sink = std::make_shared<recording_sink_t>();
    network::timers::manual_time clock;
    boost::asio::io_context io;
    fake_daemon_link_t daemon{io};
    recording_delegate_t delegate;
    qe_lumbra_connector_t connector{io, daemon, &delegate};
    socket_dir_t dir;
};

}  // namespace

// Arming and asking: two connects arm once; a request out blocks a second
// one; asking while armed cancels the timer and asks at once.
TEST(lumbra_connector, connect_arms_once_and_one_request_is_out_at_a_time)
{
    connector_harness_t h;
    h.connector.connect();
    h.connector.connect();
    EXPECT_EQ(h.daemon.lumbra_requests, 0);  // nothing before the timer's handler runs
    ASSERT_TRUE(h.run_until([&] { return h.daemon.lumbra_requests == 1; }));
    EXPECT_EQ(h.delays(), std::vector<long>{0});
    EXPECT_TRUE(h.connector.attempt_pending() && h.connector.request_in_flight());
    h.connector.get_lumbra_now();
    h.connector.connect();
    h.pass(1s);
    EXPECT_EQ(h.daemon.lumbra_requests, 1);

    // A listening service: the answer's path is connected and handed over.
    boost::asio::local::stream_protocol::acceptor acceptor(h.io, boost::asio::local::stream_protocol::endpoint(h.dir / "s"));
    h.daemon.answer({}, h.dir / "s");
    ASSERT_TRUE(h.run_until([&] { return !h.delegate.sockets.empty(); }));
    EXPECT_TRUE(h.delegate.sockets[0].is_open());
    EXPECT_FALSE(h.connector.attempt_pending() || h.connector.request_in_flight());

    // One failure later the timer waits; asking now cancels it.
    h.connector.mark_failure();
    h.connector.connect();
    h.connector.get_lumbra_now();
    EXPECT_EQ(h.daemon.lumbra_requests, 2);
    h.pass(1s);
    EXPECT_EQ(h.daemon.lumbra_requests, 2);
}

// Failed attempts: the daemon's error keeps its code; a missing service and a
// path too long for the address name the path; each clears both flags.
TEST(lumbra_connector, failures_reach_the_delegate_with_their_codes)
{
    connector_harness_t h;
    const boost::system::error_code enoent(ENOENT, boost::system::system_category());
    const std::string too_long = "/tmp/" + std::string(qe_lumbra_connector_t::max_path_length - 4, 'x');
    const std::string longest = h.dir / std::string(qe_lumbra_connector_t::max_path_length - h.dir.path().size() - 1, 'y');
    ASSERT_EQ(longest.size(), qe_lumbra_connector_t::max_path_length);
    struct case_t {
        boost::system::error_code daemon_error;
        std::string path;
        boost::system::error_code code;
        std::string text;
    };
    const case_t cases[] = {
        {zv::make_error_code(zv::EC_NOT_READY), "", zv::make_error_code(zv::EC_NOT_READY),
         zv::make_error_code(zv::EC_NOT_READY).message()},
        {{}, h.dir / "missing", enoent, h.dir / "missing: No such file or directory"},
        {{}, too_long, boost::asio::error::name_too_long, too_long + ": File name too long"},
        // The longest path the address holds is tried: it is not there.
        {{}, longest, enoent, longest + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        h.delegate.errors.clear();
        h.delegate.codes.clear();
        h.connector.get_lumbra_now();
        h.daemon.answer(c.daemon_error, c.path);
        ASSERT_TRUE(h.run_until([&] { return !h.delegate.errors.empty(); }));
        EXPECT_EQ(h.delegate.codes[0], c.code);
        EXPECT_EQ(h.delegate.errors[0], c.text);
        EXPECT_FALSE(h.connector.attempt_pending() || h.connector.request_in_flight());
    }
}

// A service whose listen queue is full: the connect does not complete, so it
// is a failed attempt (EAGAIN, with the path), never a connected socket; once
// the service takes its queue the next attempt connects.
TEST(lumbra_connector, a_full_listen_queue_is_no_connection)
{
    connector_harness_t h;
    const std::string path = h.dir / "busy";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        queued.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }

    h.connector.get_lumbra_now();
    h.daemon.answer({}, path);
    ASSERT_TRUE(h.run_until([&] { return !h.delegate.errors.empty() || !h.delegate.sockets.empty(); }));
    EXPECT_TRUE(h.delegate.sockets.empty());
    ASSERT_EQ(h.delegate.codes.size(), 1u);
    EXPECT_EQ(h.delegate.codes[0], boost::asio::error::try_again);
    EXPECT_EQ(h.delegate.errors[0], path + ": Resource temporarily unavailable");
    EXPECT_FALSE(h.connector.attempt_pending() || h.connector.request_in_flight());

    for (int fd : queued) {
        const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0)
            ::close(taken);
        ::close(fd);
    }
    h.connector.get_lumbra_now();
    h.daemon.answer({}, path);
    ASSERT_TRUE(h.run_until([&] { return !h.delegate.sockets.empty(); }));
    EXPECT_EQ(h.delegate.errors.size(), 1u);
    ::close(listener);
}

// The back-off: each failed attempt lengthens the next wait by the step
// sequence 0, 1, 2, 3, 4, 6, 9, 13 (times 50 to 150 ms); a connection held for
// more than 60 s lets the next attempt start at once.
TEST(lumbra_connector, back_off_grows_per_failure_and_resets_after_a_long_link)
{
    connector_harness_t h;
    const unsigned steps[] = {0, 1, 2, 3, 4, 6, 9, 13};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const int before = h.daemon.lumbra_requests;
        h.connector.connect();
        h.pass(2s);
        ASSERT_EQ(h.daemon.lumbra_requests, before + 1);
        h.daemon.answer(zv::make_error_code(zv::EC_IO_ERROR), "");
    }
    const auto delays = h.delays();
    ASSERT_EQ(delays.size(), std::size(steps));
    for (std::size_t i = 0; i < delays.size(); ++i) {
        EXPECT_GE(delays[i], 50l * steps[i]) << i;
        EXPECT_LE(delays[i], 150l * steps[i]) << i;
    }

    boost::asio::local::stream_protocol::acceptor acceptor(h.io, boost::asio::local::stream_protocol::endpoint(h.dir / "s"));
    h.connector.connect();
    h.pass(3s);
    h.daemon.answer({}, h.dir / "s");
    ASSERT_TRUE(h.run_until([&] { return !h.delegate.sockets.empty(); }));
    h.clock.advance(61s);
    h.connector.mark_failure();
    h.connector.connect();
    const int before = h.daemon.lumbra_requests;
    ASSERT_TRUE(h.run_until([&] { return h.daemon.lumbra_requests == before + 1; }));
    EXPECT_EQ(h.delays().back(), 0);
}

// A connector destroyed while its connect or the daemon's answer is out calls
// nobody.
TEST(lumbra_connector, destruction_silences_an_attempt_in_progress)
{
    connector_harness_t h;
    boost::asio::local::stream_protocol::acceptor acceptor(h.io, boost::asio::local::stream_protocol::endpoint(h.dir / "s"));
    recording_delegate_t delegate;
    auto connector = std::make_unique<qe_lumbra_connector_t>(h.io, h.daemon, &delegate);
    connector->get_lumbra_now();
    h.daemon.answer({}, h.dir / "s");
    connector.reset();
    h.run_until([] { return false; }, 50ms);
    connector = std::make_unique<qe_lumbra_connector_t>(h.io, h.daemon, &delegate);
    connector->get_lumbra_now();
    connector.reset();
    h.daemon.answer({}, h.dir / "s");
    h.run_until([] { return false; }, 50ms);
    EXPECT_TRUE(delegate.sockets.empty());
    EXPECT_TRUE(delegate.errors.empty());
}
