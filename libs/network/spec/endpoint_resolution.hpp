#pragma once
// Host texts and ports to connectable endpoints. Literal addresses are used
// as they are; names go through the resolver for the address families the
// machine has. Mode: 0 IPv4 only, 1 IPv6 only, 2 both (the kind that
// split_address gives for the host text). Synchronous, on the caller's thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"

namespace network::utils {

// A port number ("0x835", "2193") or a service name of `protocol` ("tcp",
// "udp"); raises spec_parse_error.
uint16_t parse_service(const runtime::lstr_t& text, const char* protocol);

// Every endpoint found, IPv4 first; may be empty. The resolver's exceptions
// pass unchanged.
std::vector<boost::asio::ip::tcp::endpoint> resolve_all_stream_endpoints(const std::string& host, uint16_t port,
                                                                         int mode);
std::vector<boost::asio::ip::tcp::endpoint> resolve_all_stream_endpoints(const std::string& host,
                                                                         const runtime::lstr_t& port, int mode);
std::vector<boost::asio::ip::udp::endpoint> resolve_all_datagram_endpoints(const std::string& host, uint16_t port,
                                                                           int mode);
std::vector<boost::asio::ip::udp::endpoint> resolve_all_datagram_endpoints(const std::string& host,
                                                                           const runtime::lstr_t& port, int mode);

// One endpoint chosen uniformly among all found; every failure is a
// spec_parse_error "unable to resolve host:port because of ...".
boost::asio::ip::tcp::endpoint resolve_stream_endpoints(const std::string& host, uint16_t port, int mode);
boost::asio::ip::tcp::endpoint resolve_stream_endpoints(const std::string& host, const runtime::lstr_t& port, int mode);
boost::asio::ip::udp::endpoint resolve_datagram_endpoints(const std::string& host, uint16_t port, int mode);
boost::asio::ip::udp::endpoint resolve_datagram_endpoints(const std::string& host, const runtime::lstr_t& port,
                                                          int mode);

// Resolution and choice in one guarded operation.
boost::asio::ip::tcp::endpoint resolve_ip_endpoint(const std::string& host, uint16_t port, int mode);

}  // namespace network::utils
