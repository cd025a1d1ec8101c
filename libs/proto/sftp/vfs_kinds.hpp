#pragma once
// The file systems served over host directories: "REAL" (the registered
// roots) and "SYSINFO" (the system reports directory), each offered as a
// name with a factory that makes one VFS per session.

#include <functional>
#include <memory>
#include <string>

#include "proto/sftp/server.hpp"
#include "runtime/text/lstr.hpp"

namespace network::proto::sftp::vfs {

struct kind_t {
    std::string name;
    std::function<sh_server_t()> factory;
};

// The roots of "REAL": the first component of a path names one. The registry
// starts empty; the agent registers the directories it offers.
void add_root(const runtime::lstr_t& name, const runtime::lstr_t& path, const runtime::lstr_t& description);
void remove_root(const runtime::lstr_t& name);
void clear_roots();
// The central server's directories that exist on this host.
void add_server_roots();
kind_t ctor_real();

// The reports directory of "SYSINFO"; empty makes it unusable.
void set_sysinfo_root(const std::string& directory);
kind_t ctor_sysinfo();

}  // namespace network::proto::sftp::vfs
