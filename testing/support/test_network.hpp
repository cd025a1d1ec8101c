#pragma once
// A private network for multicast tests, built inside the calling process
// (a child test: the namespace is the process's own from then on).
//
//   v0 10.99.0.1/24 (brd 10.99.0.255) <-veth-> v1 10.99.0.2/24, both up,
//   multicast routed out of v0, v1 accepting its peer's local sources,
//   IPv6 off (or, with `ipv6`, fd99::1/64 on v0 and fd99::2/64 on v1), lo up.
//
// A sender on v0 reaches members on v0 through the multicast loop and
// members on v1 through the pair (unless `peer_accepts` is off, so that a
// member joined on both sees each datagram once). Needs root (unshare -n).

#include <gtest/gtest.h>
#include <sched.h>

#include <string>

#include "temp_dir.hpp"

struct test_network_options {
    bool with_veth = true;
    bool alias = false;  // 10.99.0.3/24 on v0 as well
    bool peer_accepts = true;
    bool ipv6 = false;
};

inline bool enter_test_network(const test_network_options& options = {})
{
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    // sysctls through /proc: the namespace's own values.
    std::string script = "set -e; ip link set lo up;";
    if (!options.ipv6)
        script += "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6;";
    if (options.with_veth) {
        script +=
            "ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up;"
            "ip addr add 10.99.0.1/24 brd + dev v0; ip addr add 10.99.0.2/24 brd + dev v1;"
            "ip route add 224.0.0.0/4 dev v0;"
            "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/v1/rp_filter;";
        if (options.peer_accepts)
            script += "echo 1 > /proc/sys/net/ipv4/conf/v1/accept_local;";
        if (options.alias)
            script += "ip addr add 10.99.0.3/24 dev v0;";
        if (options.ipv6)
            script += "ip -6 addr add fd99::1/64 dev v0 nodad; ip -6 addr add fd99::2/64 dev v1 nodad;";
    }
    return run("sh -c '" + script + "'") == 0;
}
