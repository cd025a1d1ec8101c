// Socket address values and texts, socket descriptions and shorthands.
#include "network/ip/socket_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include "raised.hpp"
#include "network/errors.hpp"
#include "network/ip/socket_utils.hpp"

using namespace network::utils;

namespace {

struct fd_t {
    int fd;
    explicit fd_t(int f) : fd(f) {}
    ~fd_t()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

socket_address_t v4(const char* text, uint16_t port = 0)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, text, &in.sin_addr);
    socket_address_t a;
    a.from_sockaddr(reinterpret_cast<sockaddr*>(&in));
    return a;
}

socket_address_t v6(const char* text, uint16_t port = 0, uint32_t scope = 0)
{
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(port);
    in.sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &in.sin6_addr);
    socket_address_t a;
    a.from_sockaddr(reinterpret_cast<sockaddr*>(&in));
    return a;
}

std::string described(int fd)
{
    std::string out;
    int type = -1;
    if (!describe_socket(fd, &type, &out))
        return "failed";
    return out;
}

}  // namespace

TEST(SocketAddresses, Values)
{
    EXPECT_EQ(socket_address_t::family_size(AF_UNSPEC), 0u);
    EXPECT_EQ(socket_address_t::family_size(AF_INET), 16u);
    EXPECT_EQ(socket_address_t::family_size(AF_INET6), 28u);
    EXPECT_EQ(socket_address_t::family_size(AF_UNIX), sizeof(sockaddr_un));
    EXPECT_EQ(raised([] { socket_address_t::family_size(AF_PACKET); }), "proto family 17 not supported");
    EXPECT_EQ(raised([] { socket_address_t::check_family(AF_UNIX); }), "proto family 1 not supported");
    EXPECT_EQ(raised([] { socket_address_t::check_family(AF_INET6); }), "<nothing raised>");
    socket_address_t a;
    EXPECT_EQ(raised([&] { a.set_length(sizeof(sockaddr_storage) + 1, false); }),
              "assertion failed: len <= sizeof data_");

    EXPECT_EQ(to_string(socket_address_t()), "Null address");
    EXPECT_EQ(to_string(v4("10.0.0.1", 80)), "10.0.0.1");
    EXPECT_EQ(to_string(v6("fe80::1", 80, if_nametoindex("lo"))), "[fe80::1%lo]");
    a.from_path(std::string(200, 'p'));
    EXPECT_EQ(to_string(a), "Invalid address");
    EXPECT_EQ(std::string(reinterpret_cast<const sockaddr_un*>(a.get())->sun_path), std::string(103, 'p'));

    EXPECT_EQ(v4("10.0.0.1", 2193).port(), 2193);
    EXPECT_EQ(v6("::1", 53).port(), 53);
    EXPECT_EQ(raised<exceptions_namespace::network_exception::shell>([&] { a.port(); }),
              "unable to extract port number because of unknown address family #1");

    in_addr in;
    inet_pton(AF_INET, "1.2.3.4", &in);
    a.from_ipv4(in);
    EXPECT_EQ(a.length, 16u);
    EXPECT_EQ(to_string(a), "1.2.3.4");
    a.from_address(boost::asio::ip::make_address("fd00::5"));
    EXPECT_EQ(a.length, 28u);
    EXPECT_EQ(to_string(a), "[fd00::5]");
    a.from_sockaddr(nullptr);
    EXPECT_TRUE(a.empty());
}

TEST(SocketAddresses, Ordering)
{
    const socket_address_t none;
    EXPECT_TRUE(none.less(v4("1.1.1.1"), false));
    EXPECT_FALSE(v4("1.1.1.1").less(none, false));
    EXPECT_FALSE(none.less(none, false));
    EXPECT_TRUE(v4("9.0.0.0").less(v4("10.0.0.0"), false));  // as numbers, not texts
    EXPECT_TRUE(v4("10.0.0.1", 1).less(v4("10.0.0.1", 2), false));
    EXPECT_FALSE(v4("10.0.0.1", 1).less(v4("10.0.0.1", 2), true));
    EXPECT_TRUE(v4("255.0.0.0").less(v6("::"), false));  // smaller family first
    EXPECT_TRUE(v6("::1", 5, 1).less(v6("::1", 5, 2), false));
    EXPECT_FALSE(v6("::1", 5, 1).less(v6("::1", 5, 2), true));
    socket_address_t x, y;
    x.from_path("/a");
    y.from_path("/b");
    EXPECT_TRUE(x.less(y, false));
    EXPECT_FALSE(y.less(x, false));
}

TEST(SocketAddresses, Texts)
{
    std::string out;
    sockaddr none{};
    none.sa_family = 0;
    EXPECT_EQ(sockaddr_text(&none, sizeof none, out), 0);
    EXPECT_EQ(out, "family/#0");
    out.clear();
    EXPECT_EQ(sockaddr_text(v6("fe80::1", 2193, if_nametoindex("lo")).get(), 28, out), AF_INET6);
    EXPECT_EQ(out, "[fe80::1%lo]:2193");
    out.clear();
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(sockaddr_text(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t), out), AF_UNIX);
    EXPECT_EQ(out, ":unn:");
    out.clear();
    std::strcpy(un.sun_path + 1, "abstract");
    sockaddr_text(reinterpret_cast<sockaddr*>(&un), sizeof un, out);
    EXPECT_EQ(out, ":lnx:");
    out.clear();
    std::strcpy(un.sun_path, "/tmp/sock");
    sockaddr_text(reinterpret_cast<sockaddr*>(&un), sizeof un, out);
    EXPECT_EQ(out, "/tmp/sock");
    EXPECT_EQ(sockaddr_port(v4("1.1.1.1", 99).get()), 99);
    EXPECT_EQ(sockaddr_port(reinterpret_cast<sockaddr*>(&un)), 0);

    out.clear();
    ip_sockaddr_text(v4("127.0.0.1", 80).get(), out, true, false);
    EXPECT_EQ(out, "localhost");

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    fd_t a(pair[0]), b(pair[1]);
    out.clear();
    EXPECT_EQ(peer_text(a.fd, out), AF_UNIX);
    EXPECT_EQ(out, ":unn:");
    out = "kept";
    EXPECT_EQ(local_text(-1, out), -1);
    EXPECT_EQ(out, "kept");
}

TEST(SocketAddresses, ComposeAndCompare)
{
    const uint32_t lo = if_nametoindex("lo");
    const auto scoped = compose_address(v6("fe80::1", 1, lo).get());
    EXPECT_EQ(scoped.to_v6().scope_id(), lo);
    EXPECT_EQ(compose_address(v4("10.1.2.3").get()).to_string(), "10.1.2.3");
    socket_address_t path;
    path.from_path("/x");
    EXPECT_EQ(raised([&] { compose_address(path.get()); }),
              "unable to compose IP address because of unsupported proto family <1>");

    const auto bare = boost::asio::ip::make_address("fe80::1");
    EXPECT_TRUE(same_address(bare, v6("fe80::1", 5, lo)));  // no scope: any interface
    EXPECT_TRUE(same_address(scoped, v6("fe80::1", 5, lo)));
    EXPECT_FALSE(same_address(scoped, v6("fe80::1", 5, lo + 1)));
    EXPECT_FALSE(same_address(bare, v6("fe80::2", 5, lo)));
    EXPECT_TRUE(same_address(boost::asio::ip::make_address("10.0.0.1"), v4("10.0.0.1", 9)));
    EXPECT_FALSE(same_address(boost::asio::ip::make_address("10.0.0.1"), v6("::ffff:10.0.0.1")));
}

TEST(SocketDescriptions, Table)
{
    const struct {
        int family, type;
        const char* expected;
    } cases[] = {
        {AF_INET, SOCK_STREAM, "TCP "},
        {AF_INET, SOCK_DGRAM, "UDP "},
        {AF_INET6, SOCK_STREAM, "TCP6 "},
        {AF_INET6, SOCK_DGRAM, "UDP6 "},
        {AF_UNIX, SOCK_STREAM, "UNIX/ST "},
        {AF_UNIX, SOCK_DGRAM, "UNIX/DG "},
        {AF_UNIX, SOCK_SEQPACKET, "UNIX/SEQ "},
        {AF_NETLINK, SOCK_DGRAM, "#16/DG "},
        {AF_NETLINK, SOCK_RAW, "#16/RAW "},
    };
    for (const auto& c : cases) {
        fd_t fd(::socket(c.family, c.type | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd.fd, 0) << c.expected;
        EXPECT_EQ(described(fd.fd), c.expected);
        int type = 0;
        EXPECT_TRUE(describe_socket(fd.fd, &type, nullptr));
        EXPECT_EQ(type, c.type);
    }
    EXPECT_EQ(described(-1), "failed");
    fd_t file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(described(file.fd), "failed");
}

TEST(SocketDescriptions, Shorthands)
{
    fd_t tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(set_nodelay(tcp.fd, true));
    EXPECT_TRUE(set_keepalive(tcp.fd, true, 30));
    EXPECT_TRUE(set_linger(tcp.fd, true, 5));
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(tcp.fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &size);
    EXPECT_EQ(value, 30);
    linger l{};
    size = sizeof l;
    getsockopt(tcp.fd, SOL_SOCKET, SO_LINGER, &l, &size);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 5);
    EXPECT_FALSE(set_nodelay(-1, true));
    EXPECT_FALSE(is_listening(tcp.fd, SOCK_STREAM));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(tcp.fd, 1), 0);
    EXPECT_TRUE(is_listening(tcp.fd, SOCK_STREAM));
    EXPECT_FALSE(is_listening(tcp.fd, SOCK_DGRAM));
    EXPECT_EQ(close_socket(tcp.fd), 0);
    tcp.fd = -1;

    EXPECT_EQ(error_text(boost::asio::error::make_error_code(boost::asio::error::connection_refused)),
              "connection refused (code: " + std::to_string(ECONNREFUSED) + ")");

    const boost::system::error_code none, failed = boost::asio::error::make_error_code(boost::asio::error::eof);
    EXPECT_EQ(available_input(0, none, 1024, 65536), 1024u);
    EXPECT_EQ(available_input(70000, none, 1024, 65536), 65536u);
    EXPECT_EQ(available_input(65536, none, 1024, 65536), 65536u);
    EXPECT_EQ(available_input(500, none, 1024, 65536), 500u);
    EXPECT_EQ(available_input(1u << 30, none, 1024, 0), 1u << 30);
    EXPECT_EQ(available_input(500, failed, 1024, 65536), 1024u);

    std::string out = ">";
    escape_text(out, runtime::lstr_t("a b\n%\x7f\x01~!", 9));
    EXPECT_EQ(out, ">a%20b%0A%%7F%01~!");
}
