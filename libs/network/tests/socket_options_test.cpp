// Socket option setters, stale socket files and the interface of an address.
#include "network/ip/socket_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "log_capture.hpp"
#include "network/start/statics.hpp"
#include "socket_dir.hpp"
#include "temp_dir.hpp"

namespace asio = boost::asio;
using namespace network::utils;

namespace {

std::vector<captured_record_t> of(const log_capture& log, unsigned level)
{
    std::vector<captured_record_t> out;
    for (const auto& r : log.records())
        if (r.key % 16 == level)
            out.push_back(r);
    return out;
}

int int_option(int fd, int level, int option)
{
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(fd, level, option, &value, &size);
    return size == 1 ? static_cast<unsigned char>(value) : value;
}

}  // namespace

TEST(SocketOptions, MulticastHopsRangeAndValues)
{
    asio::io_context io;
    asio::ip::udp::socket v4(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::udp::socket v6(io, asio::ip::udp::v6());
    log_capture log("Socket:DEBUG3");
    try {
        set_multicast_hops(v4, "udp4", 256);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "multicast hops value out of range");
    }
    set_multicast_hops(v4, "udp4", 255);
    set_multicast_hops(v6, "udp6", 7);
    EXPECT_EQ(int_option(v4.native_handle(), IPPROTO_IP, IP_MULTICAST_TTL), 255);
    EXPECT_EQ(int_option(v6.native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 7);
    set_unicast_hops(v4, "udp4", 33);
    set_unicast_hops(v6, "udp6", 34);
    EXPECT_EQ(int_option(v4.native_handle(), IPPROTO_IP, IP_TTL), 33);
    EXPECT_EQ(int_option(v6.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS), 34);
    set_non_blocking(v4, "udp4");
    EXPECT_TRUE(v4.non_blocking());
    EXPECT_TRUE(log.records().empty());
}

TEST(SocketOptions, FailuresLogOneWarningOnSocket)
{
    asio::io_context io;
    asio::ip::udp::socket udp(io, asio::ip::udp::v4());
    asio::ip::udp::socket closed(io);
    const struct {
        const char* what;
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {"bad TTL", [&] { set_unicast_hops(udp, "s1", 1000); }, "s1: unable to set IP_TTL option because of "},
        {"no TCP on UDP", [&] { set_no_delay(udp, "s2", true); },
         "s2: unable to set TCP_NODELAY socket mode because of "},
        {"closed", [&] { enable_linger(closed, "s3", true, 5); }, "s3: unable to enable linger option because of "},
        {"closed non-blocking", [&] { set_non_blocking(closed, "s4"); },
         "s4: unable to set O_NONBLOCK handle flag because of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture log("Socket:DEBUG3");
        c.call();
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].subsystem, "Socket");
        EXPECT_EQ(records[0].key % 16, unsigned(runtime::logging::LL_WARNING));
        EXPECT_EQ(records[0].text.rfind(c.text, 0), 0u) << records[0].text;
    }
}

TEST(SocketOptions, NoDelaySetsAndReadsBack)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket socket(io, asio::ip::tcp::v4());
    log_capture log("Socket:DEBUG3");
    set_no_delay(socket, "tcp", true);
    EXPECT_EQ(int_option(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
    enable_linger(socket, "tcp", true, 3);
    set_no_delay(acceptor, "acceptor", false);
    EXPECT_TRUE(log.records().empty());
}

TEST(SocketFiles, RemovesOnlyOwnStaleSockets)
{
    socket_dir_t dir;
    const std::string sock = dir / "s.sock", plain = dir / "plain", missing = dir / "missing",
                      foreign = dir / "foreign.sock";
    for (const auto& path : {sock, foreign}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
        ::close(fd);
    }
    ASSERT_EQ(::lchown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    put_file(plain, "data");
    using asio::local::stream_protocol;
    log_capture log("Network:DEBUG3");
    remove_socket_file(runtime::logging::SS_NETWORK, stream_protocol::endpoint(missing));
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key % 16, unsigned(runtime::logging::LL_DEBUG3));
    EXPECT_EQ(records[0].text, "File \"" + missing + "\" does not exist");

    remove_socket_file(runtime::logging::SS_NETWORK, stream_protocol::endpoint(sock));
    struct stat st{};
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(log.texts().back(), "File \"" + sock + "\" deleted successfully");

    remove_socket_file(runtime::logging::SS_NETWORK, stream_protocol::endpoint(plain));
    EXPECT_EQ(::lstat(plain.c_str(), &st), 0);
    EXPECT_EQ(log.texts().back(), "Unable to remove old socket \"" + plain + "\" because of it is not a socket");
    remove_socket_file(runtime::logging::SS_NETWORK, stream_protocol::endpoint(foreign));
    EXPECT_EQ(::lstat(foreign.c_str(), &st), 0);
    EXPECT_EQ(log.texts().back(),
              "Unable to remove old socket \"" + foreign + "\" because of it belongs to another user");
    EXPECT_EQ(of(log, runtime::logging::LL_WARNING).size(), 2u);
}

TEST(SocketFiles, InterfaceOfAnAddress)
{
    std::list<interface_t> interfaces;
    std::string name = "unchanged";
    interface_name_of(name, asio::ip::make_address("127.0.0.1"), interfaces);
    EXPECT_EQ(name, "lo");
    EXPECT_FALSE(interfaces.empty());
    name = "unchanged";
    interface_name_of(name, asio::ip::make_address("203.0.113.77"), interfaces);
    EXPECT_EQ(name, "unchanged");
}
