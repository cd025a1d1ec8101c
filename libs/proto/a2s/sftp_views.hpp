#pragma once
// The virtual file systems that the agent's client offers the server over
// SFTP: the server layer that announces them (SFTPVFSLIST) and serves each
// named one, and the application-control database view.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "proto/sftp/server_layer.hpp"
#include "proto/sftp/vfs_handles.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp {

// The connection's registration of its views.
using vfs_registry_t = server_layer_t;

namespace vfs {

// The application-control databases offered to the server, read-only: the
// root lists the databases, each database directory its "certificates" and
// "files" entries, which read host files the agent registered. Writing,
// removing, renaming, making directories and stat are not supported.
class appctldb_vfs_t : public server_t, public handles {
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

    class root;
    class database;
    struct entry_t {
        uint64_t size = 0;
        std::string detail;
        runtime::lstr_t name;  // "certificates" or "files"
        std::string path;      // the host file
    };

    void close(const std::string& h) override;
    std::string open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attributes) override;
    network::request_queue read(const std::string& h, uint64_t offset, uint32_t length) override;
    void write(const std::string& h, uint64_t offset, const runtime::lstr_t& data) override;
    void remove(const std::string& path) override;
    void rename(const std::string& source, const std::string& target) override;
    std::string opendir(const std::string& path) override;
    bool readdir(const std::string& h, name_t& entry) override;
    void mkdir(const std::string& path, const attributes_t& attributes) override;
    void rmdir(const std::string& path) override;
    void stat(const std::string& path, attributes_t& attributes) override;
    void lstat(const std::string& path, attributes_t& attributes) override;
    void fstat(const std::string& h, attributes_t& attributes) override;

private:
    mutable runtime::syncers::spinlock lock_;
    std::map<std::string, std::vector<entry_t>> dbs_;
};

}  // namespace vfs

}  // namespace network::proto::sftp
