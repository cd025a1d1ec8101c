#pragma once
// Who is at the other end of a local client connection, from the kernel's
// credentials of the connecting process (SO_PEERCRED, SO_PEERGROUPS).
//
// Every local user may read the server's messages; changing or deleting them
// changes them for every user of the host, so that is left to root and to the
// members of one administrative group.

#include <string>
#include <sys/types.h>
#include <vector>

struct qe_client_peer_t {
    static constexpr uid_t unknown_uid = static_cast<uid_t>(-1);

    pid_t pid = 0;
    uid_t uid = unknown_uid;
    gid_t gid = static_cast<gid_t>(-1);
    // Supplementary groups of the connecting process, when the kernel tells.
    std::vector<gid_t> groups;
    // Root, or a member of the administrative group.
    bool may_change = false;

    // The credentials of the peer of connected socket `fd`; a peer whose
    // credentials cannot be read is unknown and may not change anything.
    // `admin_group` is the group's gid, or -1 when there is none.
    static qe_client_peer_t of_socket(int fd, gid_t admin_group);
    // "uid 1000 gid 1000 pid 4242".
    std::string text() const;
};

// The gid of group `name`; -1 when the name is empty or no such group exists.
gid_t qe_group_id(const std::string& name);
