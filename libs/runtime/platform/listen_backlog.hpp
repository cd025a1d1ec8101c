#pragma once
// The longest accept queue the system grants a listening socket. Linux
// shortens every listen() backlog to net.core.somaxconn (FreeBSD to
// kern.ipc.soacceptqueue), so asking for this value gets the largest queue.

namespace runtime::platform {

// /proc/sys/net/core/somaxconn, read once per process; SOMAXCONN when it
// cannot be read or holds no positive int.
int largest_listen_backlog();

}  // namespace runtime::platform
