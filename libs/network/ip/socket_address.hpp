#pragma once
// The operating system's socket addresses: a copyable value for IPv4, IPv6
// and unix-domain addresses, their texts, and texts of a descriptor's ends.
//
// Linux has no length byte in its socket addresses and a 110-byte sockaddr_un:
// values are kept in a sockaddr_storage with their length beside it. Unix
// paths are held to 103 bytes, the limit of the peers' systems.

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace network::utils {

class socket_address_t {
public:
    static constexpr size_t max_path = 103;

    // 0 for AF_UNSPEC, sizeof(sockaddr_un) for AF_UNIX, 16 for AF_INET, 28 for
    // AF_INET6; any other family raises BUG_exception "proto family %u not
    // supported".
    static size_t family_size(unsigned family);
    // Accepts 0, AF_INET and AF_INET6 (interface filters).
    static void check_family(unsigned family);

    void set_length(size_t length, bool clear);
    void from_path(const runtime::lstr_t& path);
    void from_ipv4(const in_addr& address);
    void from_ipv6(const uint8_t bytes[16], uint32_t scope);
    void from_sockaddr(const sockaddr* address);
    void from_address(const boost::asio::ip::address& address);

    // Host byte order; raises network_exception for other families.
    uint16_t port() const;
    // Empty first, then by family, address, port (unless address_only), scope.
    bool less(const socket_address_t& other, bool address_only) const;

    bool empty() const { return length == 0; }
    unsigned family() const { return length ? data_.ss_family : 0; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&data_); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&data_); }

    uint32_t length = 0;

private:
    sockaddr_storage data_{};
};

// "Null address", the dotted or bracketed address (no port), or "Invalid
// address".
std::string to_string(const socket_address_t& address);

uint16_t sockaddr_port(const sockaddr* address);
// Appends the text (numeric address and ":port", the unix path, ":unn:" for
// an unnamed and ":lnx:" for an abstract unix socket, or "family/#N") and
// returns the family.
int sockaddr_text(const sockaddr* address, socklen_t length, std::string& out);
// The same with names from the reverse lookup (numeric when it fails) and an
// optional port.
void ip_sockaddr_text(const sockaddr* address, std::string& out, bool with_names, bool with_port);
// Ends of a descriptor; -1 (nothing appended) when they cannot be read.
int peer_text(int fd, std::string& out);
int local_text(int fd, std::string& out);

// AF_INET or AF_INET6 (with scope); other families raise BUG_exception.
boost::asio::ip::address compose_address(const sockaddr* address);
// The IPv6 address `address` with scope id `scope`.
boost::asio::ip::address_v6 compose_address_v6(const in6_addr& address, uint32_t scope);
// An IPv6 address without scope matches the sender on any interface.
bool same_address(const boost::asio::ip::address& address, const socket_address_t& sender);

}  // namespace network::utils
