"""A private network for the checks that run the shipped agent as root: the
Python side of test_network.hpp.

    v0 10.99.0.1/24 (brd 10.99.0.255) <-veth-> v1 10.99.0.2/24, both up,
    multicast routed out of v0, reverse-path filters off, IPv6 off, lo up.

A check runs itself (or a part of itself) under `command(argv)`: unshare
makes the namespace, SETUP builds the network in it, then argv runs there.
"""

import os
import subprocess

SETUP = ("set -e; ip link set lo up; echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6;"
         "ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up;"
         "ip addr add 10.99.0.1/24 brd + dev v0; ip addr add 10.99.0.2/24 brd + dev v1;"
         "ip route add 224.0.0.0/4 dev v0;"
         "echo 0 > /proc/sys/net/ipv4/conf/all/rp_filter; echo 0 > /proc/sys/net/ipv4/conf/v1/rp_filter")
# The address of v0, where a peer in the namespace listens.
HOST = "10.99.0.1"


def unavailable(mount=False):
    """Why no private network can be made here, or None when it can."""
    if os.geteuid() != 0:
        return "a private network namespace needs root"
    try:
        made = subprocess.run(unshare(mount) + ["true"], capture_output=True).returncode == 0
    except OSError:
        made = False
    return None if made else "unshare could not make a private network namespace"


def unshare(mount=False):
    return ["unshare", "--net"] + (["--mount", "--propagation", "private"] if mount else [])


def command(argv, mount=False, before=""):
    """argv run in new namespaces once SETUP has built the network there
    (`before`: shell commands run first, e.g. a private mount)."""
    inner = "%s sh -c '%s' && exec \"$0\" \"$@\"" % (before + " && " if before else "", SETUP)
    return unshare(mount) + ["sh", "-c", inner, *argv]
