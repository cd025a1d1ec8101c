#pragma once
// Server specifications: where a server is (stream specifications such as
// "tcp/host:2193", "srv/service@domain", "unx:///tmp/zrvcsd"), where a
// discovery responder listens ("udp/231.0.0.1:2193-10.0.0.5", "udx/path"),
// and the property form "ip(10.0.0.1),port(2194),discovery(yes)" of a
// server descriptor. Synchronous, on the caller's thread; names go through
// DNS and may block. Errors are spec_parse_error unless said otherwise.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "network/ip/acl.hpp"

namespace network {

// TCP, unix-domain stream, UDP, unix-domain datagram.
using any_endpoint = std::variant<boost::asio::ip::tcp::endpoint, boost::asio::local::stream_protocol::endpoint,
                                  boost::asio::ip::udp::endpoint, boost::asio::local::datagram_protocol::endpoint>;

// Where a discovery responder listens and whom it answers.
template <class Endpoint>
struct dgram_settings {
    Endpoint listen;
    std::optional<Endpoint> group;
    ip::acl_t acl = default_acl();

    static ip::acl_t default_acl()
    {
        ip::acl_t acl;
        acl.priority = ip::acl_t::deny_first;
        return acl;
    }
};
using dgram_spec = std::variant<dgram_settings<boost::asio::ip::udp::endpoint>,
                                dgram_settings<boost::asio::local::datagram_protocol::endpoint>>;

// Where a server listens and how it answers discovery requests.
template <class Stream, class Datagram>
class server_descriptor {
public:
    virtual ~server_descriptor() = default;
    virtual void make_dummy() { name = "dummy"; }

    std::string name = "zrvcs";
    Stream endpoint;
    std::optional<dgram_settings<Datagram>> discovery;
};
using ip_server_descriptor = server_descriptor<boost::asio::ip::tcp::endpoint, boost::asio::ip::udp::endpoint>;
using unix_server_descriptor =
    server_descriptor<boost::asio::local::stream_protocol::endpoint, boost::asio::local::datagram_protocol::endpoint>;
using server_spec = std::variant<ip_server_descriptor, unix_server_descriptor>;

namespace detail::ip::detail {
// The properties of an IP descriptor before it is built.
struct preparsed_server {
    std::optional<std::string> multicast_group;
    std::string ip;  // without brackets
    std::string name = "zrvcs";
    uint16_t port = 2193;
    bool ipv6 = false;
    bool discovery = false;
    bool multicast = false;

    void set_ip(const std::string& value);
    void set_port(const std::string& value);
    void set_name(const std::string& value);
    void set_discovery(const std::string& value);
    void set_multicast(const std::string& value);
    void set_multicast_group(const std::string& value);
};
}  // namespace detail::ip::detail

// Endpoints in resolution order; an empty text asks DNS for _zrvcs._tcp.
std::vector<any_endpoint> parse_stream_spec(const std::string& spec);
// BUG_exception for "srv/".
dgram_spec parse_datagram_spec(const std::string& spec);
// Comma-separated name(value) clauses.
server_spec parse_server_spec(const std::string& text);
// An "ip" pair is moved to the front; BUG_exception for a "dns" family.
server_spec make_server_descriptor(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace network

namespace network::utils {

// "service@domain": the TCP endpoints of every SRV answer of _service._tcp.domain.
std::vector<boost::asio::ip::tcp::endpoint> resolve_srv(const std::string& text);
bool parse_yes_no(const std::string& name, const std::string& value);
// host:port with the defaults 127.0.0.1 / [::1] and 2193.
std::vector<boost::asio::ip::tcp::endpoint> stream_endpoints(const std::string& text);
// host:port with the defaults 231.0.0.1 / [ff18::231.0.0.1] and 2193.
std::vector<boost::asio::ip::udp::endpoint> datagram_endpoints(const std::string& text);
// "/tmp/zrvcsd" for an empty path; longer than 103 bytes raises the system
// error ENAMETOOLONG.
boost::asio::local::stream_protocol::endpoint local_endpoints(const std::string& path);
// A literal, else the first address of a lookup.
boost::asio::ip::address_v4 host_to_address_v4(const std::string& host);
boost::asio::ip::address_v6 host_to_address_v6(const std::string& host);
// The endpoint a server of these properties listens on; host may carry
// "%scope" (an interface name or a number) for an IPv6 server.
template <class Endpoint>
Endpoint make_bind_endpoint(const network::detail::ip::detail::preparsed_server& d, const std::string& host);

}  // namespace network::utils
