#include "network/platform/link_address.hpp"

#include <linux/if_arp.h>
#include <linux/if_packet.h>

#include <algorithm>
#include <cstring>

namespace network::platform {

bool read_link_address(const sockaddr* address, link_address_t& out)
{
    if (!address || address->sa_family != AF_PACKET)
        return false;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(address);
    out = link_address_t();
    // Veth pairs, bridges and VLANs all report the Ethernet hardware type.
    out.ethernet = ll->sll_hatype == ARPHRD_ETHER;
    // The loopback carries no link address, as on FreeBSD.
    out.length = ll->sll_hatype == ARPHRD_LOOPBACK ? 0 : std::min<uint8_t>(ll->sll_halen, sizeof ll->sll_addr);
    std::memcpy(out.bytes, ll->sll_addr, out.length);
    out.index = ll->sll_ifindex > 0 ? static_cast<unsigned>(ll->sll_ifindex) : 0;
    return true;
}

std::string link_address_text(const link_address_t& address)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t i = 0; i < address.length; ++i) {
        if (i)
            out += '.';
        const uint8_t b = address.bytes[i];
        if (b >> 4)
            out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace network::platform
