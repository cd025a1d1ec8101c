#pragma once
// The host's network interfaces with their addresses and MAC texts, the list's
// log, and the host name.

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>

#include "network/ip/socket_address.hpp"
#include "runtime/log/logging.hpp"

namespace network::utils {

// One address of one interface.
struct interface_t {
    socket_address_t address;    // IPv4 or IPv6
    socket_address_t netmask;    // its family set to the address's
    socket_address_t broadcast;  // only with the broadcast flag, else empty
    std::string mac;             // 00:1b:21:0a:bc:de, another link text, or empty
    std::string name;
    std::string spare1, spare2;  // never filled
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

// Every IPv4 and IPv6 address in the system's order, or those of one family
// (AF_INET, AF_INET6; 0 for all). IPv6 addresses without scope get their
// interface's index. Raises network_exception when the list cannot be read.
std::list<interface_t> get_interfaces(uint8_t family);
// (any IPv4 address, any IPv6 address)
std::pair<bool, bool> address_families_present();
void log_interfaces(const std::list<interface_t>& list, runtime::logging::handle_t handle);

// Never empty: "localhost" when the system has no name.
std::string host_name();
// Lower-case hexadecimal pairs joined by ':'.
std::string mac_text(const uint8_t* bytes, size_t count);

}  // namespace network::utils
