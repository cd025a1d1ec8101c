#include "agent/core/client_peer.hpp"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <sys/socket.h>

qe_client_peer_t qe_client_peer_t::of_socket(int fd, gid_t admin_group)
{
    qe_client_peer_t peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    std::vector<gid_t> groups(64);
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        // ERANGE tells the size needed; any other failure leaves the
        // primary group alone.
        if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size())
            break;
        groups.resize(bytes / sizeof(gid_t));
    }
    const bool in_group = admin_group != static_cast<gid_t>(-1) &&
                          (peer.gid == admin_group ||
                           std::find(peer.groups.begin(), peer.groups.end(), admin_group) != peer.groups.end());
    peer.may_change = peer.uid == 0 || in_group;
    return peer;
}

std::string qe_client_peer_t::text() const
{
    if (uid == unknown_uid)
        return "unknown peer";
    return "uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " pid " + std::to_string(pid);
}

gid_t qe_group_id(const std::string& name)
{
    if (name.empty())
        return static_cast<gid_t>(-1);
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    return found ? found->gr_gid : static_cast<gid_t>(-1);
}
