#include "proto/a2s/sftp_views.hpp"

#include <algorithm>

#include "proto/sftp/vfs_ops.hpp"

namespace network::proto::sftp {

namespace vfs {

using guard_t = runtime::syncers::spinlock::guard_t;

void appctldb_vfs_t::add_hash_db(const hash_db_t& db)
{
    guard_t guard(lock_);
    const auto same = std::find_if(dbs_.begin(), dbs_.end(), [&](const hash_db_t& d) { return d.name == db.name; });
    if (same != dbs_.end())
        *same = db;
    else
        dbs_.push_back(db);
}

void appctldb_vfs_t::remove_hash_db(const std::string& name)
{
    guard_t guard(lock_);
    dbs_.erase(std::remove_if(dbs_.begin(), dbs_.end(), [&](const hash_db_t& d) { return d.name == name; }),
               dbs_.end());
}

std::vector<std::string> appctldb_vfs_t::databases() const
{
    guard_t guard(lock_);
    std::vector<std::string> out;
    for (const auto& d : dbs_)
        out.push_back(d.name);
    return out;
}

void appctldb_vfs_t::close(const std::string&) { unsupported("close"); }
std::string appctldb_vfs_t::open(const std::string&, runtime::file::oflags_t, const attributes_t&) { unsupported("open"); }
network::request_queue appctldb_vfs_t::read(const std::string&, uint64_t, uint32_t) { unsupported("read"); }
void appctldb_vfs_t::write(const std::string&, uint64_t, const runtime::lstr_t&) { unsupported("write"); }
void appctldb_vfs_t::remove(const std::string&) { unsupported("remove"); }
void appctldb_vfs_t::rename(const std::string&, const std::string&) { unsupported("rename"); }
std::string appctldb_vfs_t::opendir(const std::string&) { unsupported("opendir"); }
bool appctldb_vfs_t::readdir(const std::string&, name_t&) { unsupported("readdir"); }
void appctldb_vfs_t::mkdir(const std::string&, const attributes_t&) { unsupported("mkdir"); }
void appctldb_vfs_t::rmdir(const std::string&) { unsupported("rmdir"); }
void appctldb_vfs_t::stat(const std::string&, attributes_t&) { unsupported("stat"); }
void appctldb_vfs_t::lstat(const std::string&, attributes_t&) { unsupported("lstat"); }
void appctldb_vfs_t::fstat(const std::string&, attributes_t&) { unsupported("fstat"); }

}  // namespace vfs

}  // namespace network::proto::sftp
