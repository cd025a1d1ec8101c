#pragma once
// The virtual file systems that the agent offers the server over SFTP, as far
// as the agent's client needs them: the list of named views and its
// registration on a connection, which announces the names with SFTPVFSLIST,
// and the application-control database view. The SFTP sessions behind the
// names are served elsewhere; until they are, a registration finds no body
// writer for any name.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/queue/request_queue.hpp"
#include "proto/text/body_writer.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp {

// One virtual file system served to the server.
class vfs_iface {
public:
    virtual ~vfs_iface() = default;
};
using sh_vfs_t = std::shared_ptr<vfs_iface>;

// Feeds an SFTP session with the bodies of SFTP commands.
class session_writer_iface : public body_writer_iface {
public:
    // The command's body is complete.
    virtual void end_of_data() = 0;
};

struct vfs_entry_t {
    std::string name;
    std::function<sh_vfs_t()> factory;
};
using vfs_list_t = std::vector<vfs_entry_t>;

// The views of one connection. Construction announces their names, in
// case-insensitive order, through `sender`.
class vfs_registry_t {
public:
    using sender_t = std::function<void(network::request_queue&&)>;

    vfs_registry_t(vfs_list_t list, const sender_t& sender, std::string connection_name);
    vfs_registry_t(const vfs_registry_t&) = delete;
    vfs_registry_t& operator=(const vfs_registry_t&) = delete;

    // The names in announcement order.
    std::vector<std::string> names() const;
    // The body writer of an SFTP session on `name`; empty when not registered.
    std::shared_ptr<session_writer_iface> find(const std::string& name) const;
    const std::string& connection_name() const { return connection_name_; }

private:
    struct less_nocase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    std::map<std::string, std::function<sh_vfs_t()>, less_nocase> views_;
    std::string connection_name_;
};

namespace vfs {

// The application-control databases offered to the server; lists what was
// added and not removed.
class appctldb_vfs_t : public vfs_iface {
public:
    struct hash_db_t {
        std::string name;
        std::string files_path;
        std::string files_detail;
        uint64_t files_size = 0;
        std::string certs_path;
        std::string certs_detail;
        uint64_t certs_size = 0;
    };

    void add_hash_db(const hash_db_t& db);
    void remove_hash_db(const std::string& name);
    std::vector<std::string> databases() const;

private:
    mutable runtime::syncers::spinlock lock_;
    std::vector<hash_db_t> dbs_;
};

namespace impl {

// The named directories offered for the server's file browsing, as the agent
// registers them at start. The sessions that serve them are the SFTP
// server's; until it lands the list is all there is.
class root_t {
public:
    struct entry_t {
        std::string name, path, description;
    };

    void reset();
    // The server's own home and variable directories; none are known to this
    // build, so none are added.
    void add_default_roots();
    // A later root of the same name replaces the earlier one.
    void add_root(const runtime::lstr_t& name, const runtime::lstr_t& path, const runtime::lstr_t& description);
    std::vector<entry_t> roots() const;

private:
    mutable runtime::syncers::spinlock lock_;
    std::vector<entry_t> roots_;
};

extern root_t s_root;

}  // namespace impl

}  // namespace vfs

}  // namespace network::proto::sftp
