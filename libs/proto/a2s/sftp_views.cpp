#include "proto/a2s/sftp_views.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "proto/sftp/errors.hpp"
#include "proto/sftp/vfs_ops.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "proto/start/statics.hpp"
#include "runtime/log/logging.hpp"

namespace network::proto::sftp {

namespace vfs {

namespace {

using guard_t = runtime::syncers::spinlock::guard_t;
using network::proto::sftp::exceptions_namespace::file_not_found;

std::string grouped(uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0)
            out += '\'';
        out += digits[i];
    }
    return out;
}

}  // namespace

class appctldb_vfs_t::root : public handle {
public:
    explicit root(std::vector<std::string> names) : names_(std::move(names)) {}
    bool next(name_t& entry) override
    {
        if (position_ == names_.size()) {
            debug("VFS: next hash_db root - %s", "no more files");
            return false;
        }
        const std::string& name = names_[position_++];
        debug("VFS: next hash_db root - now '%s'", name.c_str());
        entry.filename = name;
        entry.longname = "dr-- " + name;
        entry.attrs = {};
        return true;
    }

private:
    std::vector<std::string> names_;
    size_t position_ = 0;
};

class appctldb_vfs_t::database : public handle {
public:
    explicit database(std::vector<entry_t> entries) : entries_(std::move(entries))
    {
        for (const auto& e : entries_) {
            sizes_.push_back(grouped(e.size));
            name_width_ = std::max<int>(name_width_, static_cast<int>(e.name.len));
            size_width_ = std::max<int>(size_width_, static_cast<int>(sizes_.back().size()) + 2);
        }
    }
    bool next(name_t& entry) override
    {
        if (position_ == entries_.size()) {
            debug("VFS: next hash_db database - %s", "no more files");
            return false;
        }
        const entry_t& e = entries_[position_];
        const std::string& size = sizes_[position_++];
        debug("VFS: next hash_db database - now '%s'", e.path.c_str());
        entry.filename.assign(e.name.ptr, e.name.len);
        char line[512];
        std::snprintf(line, sizeof line, "-r-- %-*.*s %s %*s", name_width_, static_cast<int>(e.name.len), e.name.ptr,
                      e.detail.c_str(), size_width_, size.c_str());
        entry.longname = line;
        entry.attrs = {};
        entry.attrs.set_size(e.size);
        entry.attrs.set_permissions(0x49);
        const auto now = static_cast<uint32_t>(std::time(nullptr));
        entry.attrs.set_times(now, now);
        return true;
    }

private:
    std::vector<entry_t> entries_;
    std::vector<std::string> sizes_;
    size_t position_ = 0;
    int name_width_ = 0;
    int size_width_ = 0;
};

void appctldb_vfs_t::add_hash_db(const hash_db_t& db)
{
    std::vector<entry_t> entries;
    if (!db.certs_detail.empty())
        entries.push_back({db.certs_size, db.certs_detail, runtime::lstr_t("certificates"), db.certs_path});
    if (!db.files_detail.empty())
        entries.push_back({db.files_size, db.files_detail, runtime::lstr_t("files"), db.files_path});
    debug("VFS: add_hash_db %u files in '%s' DB", static_cast<unsigned>(entries.size()), db.name.c_str());
    for (const auto& e : entries)
        debug("VFS: add_hash_db file db='%s' nm='%.*s' fs='%s' sz=%llu", db.name.c_str(), static_cast<int>(e.name.len),
              e.name.ptr, e.path.c_str(), static_cast<unsigned long long>(e.size));
    size_t count;
    {
        guard_t guard(lock_);
        dbs_[db.name] = std::move(entries);
        count = dbs_.size();
    }
    debug("VFS: add_hash_db %u databases", static_cast<unsigned>(count));
}

void appctldb_vfs_t::remove_hash_db(const std::string& name)
{
    size_t count;
    {
        guard_t guard(lock_);
        dbs_.erase(name);
        count = dbs_.size();
    }
    debug("VFS: remove_hash_db %u databases", static_cast<unsigned>(count));
}

std::vector<std::string> appctldb_vfs_t::databases() const
{
    guard_t guard(lock_);
    std::vector<std::string> out;
    for (const auto& [name, entries] : dbs_)
        out.push_back(name);
    return out;
}

void appctldb_vfs_t::close(const std::string& h) { handles::close(h); }

std::string appctldb_vfs_t::open(const std::string& path, runtime::file::oflags_t flags, const attributes_t&)
{
    namespace fs = runtime::file;
    debug("VFS: open \"%s\" hash_db ", path.c_str());
    // Read-only: a write or create is an operation the view does not support.
    if (flags & (fs::of_write | fs::of_read_write | fs::of_create | fs::of_truncate))
        network::proto::sftp::exceptions_namespace::not_supported::raise("\"%s\" is read-only", path.c_str());
    if (path.empty() || path[0] != '/' || path.back() == '/' || path.rfind("//", 0) == 0)
        file_not_found::raise("\"%s\" invalid path", path.c_str());
    const auto parts = split_components(normalize_or_refuse(path));
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty())
        file_not_found::raise("\"%s\" invalid path", path.c_str());
    debug("VFS: open hash_db db=\"%.*s\" fl=\"%.*s\"", static_cast<int>(parts[0].size()), parts[0].data(),
          static_cast<int>(parts[1].size()), parts[1].data());
    std::string host;
    {
        guard_t guard(lock_);
        const auto db = dbs_.find(parts[0]);
        if (db == dbs_.end())
            file_not_found::raise("database \"%.*s\" not found", static_cast<int>(parts[0].size()), parts[0].data());
        const auto e = std::find_if(db->second.begin(), db->second.end(), [&](const entry_t& x) {
            return parts[1] == std::string(x.name.ptr, x.name.len);
        });
        if (e == db->second.end())
            file_not_found::raise("\"%s\" not found", path.c_str());
        host = e->path;
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        file_not_found::raise("\"%s\" file not found - internal error", path.c_str());
    return handles::open(std::make_unique<file_handle>(fd, path), path, false);
}

network::request_queue appctldb_vfs_t::read(const std::string& h, uint64_t offset, uint32_t length)
{
    return handles::read(h, offset, length);
}

std::string appctldb_vfs_t::opendir(const std::string& path)
{
    debug("VFS: opendir \"%s\" hash_db ", path.c_str());
    const std::string normalized = path.empty() ? std::string("/") : normalize_or_refuse(path);
    guard_t guard(lock_);
    if (normalized == "/") {
        std::vector<std::string> names;
        for (const auto& [name, entries] : dbs_)
            names.push_back(name);
        debug("VFS: opendir hash_db root - %u DBs", static_cast<unsigned>(names.size()));
        guard.release();
        return handles::open(std::make_unique<root>(std::move(names)), path, true);
    }
    const std::string name = normalized.substr(normalized.front() == '/' ? 1 : 0);
    if (name.empty() || name.find('/') != std::string::npos)
        file_not_found::raise("\"%s\" invalid path", path.c_str());
    const auto db = dbs_.find(name);
    if (db == dbs_.end())
        file_not_found::raise("database \"%.*s\" not found", static_cast<int>(name.size()), name.data());
    std::vector<entry_t> entries = db->second;
    debug("VFS: opendir hash_db database - %u filess", static_cast<unsigned>(entries.size()));
    guard.release();
    return handles::open(std::make_unique<database>(std::move(entries)), path, true);
}

bool appctldb_vfs_t::readdir(const std::string& h, name_t& entry) { return handles::next(h, entry); }

void appctldb_vfs_t::write(const std::string&, uint64_t, const runtime::lstr_t&) { unsupported("write"); }
void appctldb_vfs_t::remove(const std::string&) { unsupported("remove"); }
void appctldb_vfs_t::rename(const std::string&, const std::string&) { unsupported("rename"); }
void appctldb_vfs_t::mkdir(const std::string&, const attributes_t&) { unsupported("mkdir"); }
void appctldb_vfs_t::rmdir(const std::string&) { unsupported("rmdir"); }
void appctldb_vfs_t::stat(const std::string&, attributes_t&) { unsupported("stat"); }
void appctldb_vfs_t::lstat(const std::string&, attributes_t&) { unsupported("lstat"); }
void appctldb_vfs_t::fstat(const std::string&, attributes_t&) { unsupported("fstat"); }

}  // namespace vfs

}  // namespace network::proto::sftp
