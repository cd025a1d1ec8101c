#pragma once
// Endpoint texts: splitting specification texts ("tcp/host:port-iface",
// "unx:///path", "[::1]:2193") into their parts, and composing the texts by
// which sockets and endpoints are named in logs and peers' names.
//
// IPv6 addresses print bracketed in the numeric form of dns::append_ip6_text,
// with the scope as an interface name where the system knows one.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/datagram_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "runtime/text/lstr.hpp"

namespace network {

// Alternative 1: TCP, alternative 2: unix-domain stream.
using stream_endpoints_variant =
    std::variant<std::monostate, boost::asio::ip::tcp::endpoint, boost::asio::local::stream_protocol::endpoint>;
using stream_socket_ptrs_variant =
    std::variant<std::monostate, std::shared_ptr<boost::asio::ip::tcp::socket>,
                 std::shared_ptr<boost::asio::local::stream_protocol::socket>>;

}  // namespace network

namespace network::utils {

// The endpoint grammar. The outputs are views into the text, except the
// default proto "tcp" of a text without scheme. Raises network_exception for
// a missing ']' or an interface on "tcp", spec_parse_error for an unknown
// scheme.
void parse_endpoint_spec(const runtime::lstr_t& spec, runtime::lstr_t& proto, runtime::lstr_t& host,
                         runtime::lstr_t& port, runtime::lstr_t& iface);

// host ':' port, "[v6]:port" or "(host):port". Returns the kind, which is also
// the resolution mode: 0 plain or parenthesised (IPv4), 1 bracketed (IPv6),
// 2 empty text (both). Raises spec_parse_error.
int split_address(runtime::lstr_t text, std::string& host, std::string& port);

// split_address after an optional "tcp/" or "tcp://"; other schemes raise.
// Kind 1 gives the host back in brackets.
int split_host_port(const runtime::lstr_t& spec, std::string& host, std::string& port);

// Raises spec_parse_error naming the scheme the text starts with; without a
// scheme raises only when `always`.
void report_unknown_protocol(const runtime::lstr_t& spec, bool always);

// [scheme "://"] address-or-name [":" port]. Names come from the reverse
// lookup and may throw.
void make_endpoint_text(std::string& out, const boost::asio::ip::address& address, uint16_t port, const char* scheme,
                        bool with_scheme, bool with_names, bool with_port);
void make_tcp_endpoint_text(std::string& out, const boost::asio::ip::tcp::endpoint& ep, bool with_scheme,
                            bool with_names, bool with_port);
void make_udp_endpoint_text(std::string& out, const boost::asio::ip::udp::endpoint& ep, bool with_scheme,
                            bool with_names, bool with_port);
// [scheme "://"] path.
void make_local_endpoint_text(std::string& out, const boost::asio::local::stream_protocol::endpoint& ep,
                              const char* scheme, size_t scheme_length, bool with_scheme);
void make_local_endpoint_text(std::string& out, const boost::asio::local::datagram_protocol::endpoint& ep,
                              const char* scheme, size_t scheme_length, bool with_scheme);

// unx:///path or tcp://10.0.0.1:2193.
std::string endpoint_text(const stream_endpoints_variant& endpoint);
// "local -> remote"; raises boost::system::system_error when an end cannot be
// read.
std::string sockets_text(const stream_socket_ptrs_variant& socket);

// One end of a socket; never throws: "<not_connected>" when the end cannot be
// read, "<bad_endpoint>" when it cannot be composed (with a DEBUG line).
std::string remote_endpoint_text(const boost::asio::ip::tcp::socket& socket, bool with_scheme, bool with_names,
                                 bool with_port);
std::string local_endpoint_text(const boost::asio::ip::tcp::socket& socket, bool with_scheme, bool with_names,
                                bool with_port);
std::string remote_endpoint_text(const boost::asio::ip::udp::socket& socket, bool with_scheme, bool with_names,
                                 bool with_port);
std::string local_endpoint_text(const boost::asio::ip::udp::socket& socket, bool with_scheme, bool with_names,
                                bool with_port);
std::string remote_endpoint_text(const boost::asio::local::stream_protocol::socket& socket, bool with_scheme,
                                 bool with_names);
std::string local_endpoint_text(const boost::asio::local::stream_protocol::socket& socket, bool with_scheme,
                                bool with_names);

// 10.0.0.1:2193 or [::1]:2193.
std::string endpoint_to_string(const boost::asio::ip::address& address, uint16_t port);
inline std::string endpoint_to_string(const boost::asio::ip::udp::endpoint& endpoint)
{
    return endpoint_to_string(endpoint.address(), endpoint.port());
}
// 10.0.0.1 or [fe80::1%lo]; never throws.
void address_text(std::string& out, const boost::asio::ip::address& address);

}  // namespace network::utils
