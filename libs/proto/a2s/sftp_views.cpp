#include "proto/a2s/sftp_views.hpp"

#include <strings.h>

#include <algorithm>

#include "proto/cmd/builder.hpp"

namespace network::proto::sftp {

bool vfs_registry_t::less_nocase::operator()(const std::string& a, const std::string& b) const
{
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

vfs_registry_t::vfs_registry_t(vfs_list_t list, const sender_t& sender, std::string connection_name)
    : connection_name_(std::move(connection_name))
{
    for (auto& entry : list)
        views_.emplace(std::move(entry.name), std::move(entry.factory));
    cmd::params_t params;
    for (const auto& [name, factory] : views_)
        params.emplace_back(name, true);
    if (sender)
        sender(cmd::make_command("SFTPVFSLIST", params));
}

std::vector<std::string> vfs_registry_t::names() const
{
    std::vector<std::string> out;
    for (const auto& [name, factory] : views_)
        out.push_back(name);
    return out;
}

std::shared_ptr<session_writer_iface> vfs_registry_t::find(const std::string& /*name*/) const { return {}; }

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

namespace impl {

root_t s_root;

void root_t::reset()
{
    guard_t guard(lock_);
    roots_.clear();
}

void root_t::add_default_roots() {}

void root_t::add_root(const runtime::lstr_t& name, const runtime::lstr_t& path, const runtime::lstr_t& description)
{
    entry_t entry{name.to_string(), path.to_string(), description.to_string()};
    guard_t guard(lock_);
    const auto same = std::find_if(roots_.begin(), roots_.end(), [&](const entry_t& e) { return e.name == entry.name; });
    if (same != roots_.end())
        *same = std::move(entry);
    else
        roots_.push_back(std::move(entry));
}

std::vector<root_t::entry_t> root_t::roots() const
{
    guard_t guard(lock_);
    return roots_;
}

}  // namespace impl

}  // namespace vfs

}  // namespace network::proto::sftp
