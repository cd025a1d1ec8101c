#pragma once
// Link-level addresses of the interface list. FreeBSD lists them as AF_LINK
// entries (sockaddr_dl); Linux as AF_PACKET entries (sockaddr_ll). This layer
// reads either into one form.

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace network::platform {

struct link_address_t {
    bool ethernet = false;  // Ethernet, VLAN or bridge: the six bytes are a MAC
    uint8_t length = 0;     // 0: no address (as the loopback's on FreeBSD)
    uint8_t bytes[32] = {};
    unsigned index = 0;     // the interface's index, 0 when unknown
};

// True when the entry is the link-level entry of an interface; fills `out`.
bool read_link_address(const sockaddr* address, link_address_t& out);

// The system's text of a non-Ethernet link address: the bytes in hexadecimal
// without leading zeros, separated by '.' (as link_ntoa writes them after the
// interface name).
std::string link_address_text(const link_address_t& address);

}  // namespace network::platform
