#pragma once
// A scratch directory for unix-domain sockets. A socket's path must fit
// sockaddr_un's sun_path (107 bytes and the NUL), and a long TMPDIR leaves no
// room for it: the directory is made below TMPDIR when a socket named up to
// socket_name_room bytes fits there, else below /tmp. mkdtemp makes it 0700,
// so no other user reaches the sockets in it. zvtest.socket_dir is the same
// for the Python checks.
//
//   socket_dir_t dir;
//   listen(dir / "client.sock");

#include "temp_dir.hpp"

#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <string>

// The bytes of a path that sun_path holds before its terminating NUL.
inline constexpr std::size_t socket_path_max = sizeof(sockaddr_un::sun_path) - 1;
// Room left for the names the tests give their sockets ("private/client.sock").
inline constexpr std::size_t socket_name_room = 40;

// Where socket_dir_t makes its directory: TMPDIR (or /tmp) when the sockets'
// paths fit below it, else /tmp.
inline std::string socket_dir_base()
{
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    const std::size_t made = sizeof "/zv-test-XXXXXX/" - 1;
    return base.size() + made + socket_name_room <= socket_path_max ? base : "/tmp";
}

class socket_dir_t : public temp_dir_t {
public:
    socket_dir_t() : temp_dir_t(socket_dir_base().c_str()) {}
};
