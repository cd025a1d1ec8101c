#pragma once
// network::ip::acl_t: an access list of allowed and denied IPv4 and IPv6
// networks with a priority, its text form, one-line summary and XML form.
// A value type; servers test each peer against it.
//
// Text form:  Priority deny Allow { tcp/10.0.0.0/8 tcp://[fd00::]/8 } Deny { ssl/10.1.0.0/16 }
// or "none" (any case) to switch the list off.

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>

#include "network/ip/network.hpp"
#include "runtime/text/lstr.hpp"

namespace network::ip {

struct acl_t {
    enum : uint8_t { allow_first = 0, deny_first = 1 };

    bool enabled = false;  // off: every test passes
    uint8_t priority = allow_first;
    std::list<ipv4_network_t> allow4, deny4;
    std::list<ipv6_network_t> allow6, deny6;

    void add_allow(const ipv4_network_t& n) { allow4.push_back(n); }
    void add_deny(const ipv4_network_t& n) { deny4.push_back(n); }
    void add_allow(const ipv6_network_t& n) { allow6.push_back(n); }
    void add_deny(const ipv6_network_t& n) { deny6.push_back(n); }
    void swap(acl_t& other) noexcept;

    // Priority deny: denied when listed in deny, else allowed only when listed
    // in allow. Priority allow: allowed when listed in allow, else unless
    // listed in deny. A single peer is a host network (/32, /128).
    bool allows(const ipv4_network_t& network) const;
    bool allows(const ipv6_network_t& network) const;
    // A generic address text: an IP scheme, host and ":port". Local-socket
    // peers are refused by an enabled list. Raises net_address_format_exception
    // (or the network format errors) for a text it cannot read.
    bool allows(const runtime::lstr_t& address) const;

    // "D +IP: 10.0.0.0/8 -IP: 10.1.0.0/16 +IPv6: [fd00::]/8 -IPv6:"
    void dump(std::string& out) const;
    // False at the first failed write; what was written stays.
    bool write_xml(std::FILE* file, int indent) const;
};

// Parses the text form into `acl`, or only checks its structure when null.
// Structural errors raise BUG_exception; bad addresses the format exceptions.
// The lists are never cleared; entries added before an error stay.
void parse_acl(runtime::lstr_t text, acl_t* acl);

}  // namespace network::ip

namespace network::utils {
// Length of the IP scheme ("ssl/", "tcp/", "udp/" or their "://" forms) that
// the text starts with; 0 when none.
size_t ip_proto_prefix_length(const runtime::lstr_t& text);
}  // namespace network::utils
