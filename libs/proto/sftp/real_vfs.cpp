// "REAL": the host's files below the registered roots. The peer's tree starts
// with the list of roots; the first component of every path names one, and
// the rest resolves below that root's directory, never outside it.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "proto/sftp/errors.hpp"
#include "proto/sftp/vfs_handles.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/sftp/vfs_ops.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp::vfs {

using network::proto::exceptions_namespace::sftp_error;
using network::proto::sftp::exceptions_namespace::file_not_found;

namespace impl {

class root {
public:
    struct entry_t {
        std::string name;
        std::string path;
        std::string description;
    };
    struct snapshot_t {
        std::vector<entry_t> entries;
        uint32_t name_width = 0;
        uint32_t description_width = 0;
    };

    void add(entry_t e)
    {
        guard_t guard(lock_);
        s_.entries.push_back(std::move(e));
        std::stable_sort(s_.entries.begin(), s_.entries.end(),
                         [](const entry_t& a, const entry_t& b) { return a.name < b.name; });
        widths();
    }
    void remove(const std::string& name)
    {
        guard_t guard(lock_);
        const auto found =
            std::find_if(s_.entries.begin(), s_.entries.end(), [&](const entry_t& e) { return e.name == name; });
        if (found != s_.entries.end())
            s_.entries.erase(found);
        widths();
    }
    void clear()
    {
        guard_t guard(lock_);
        s_ = snapshot_t();
    }
    snapshot_t snapshot()
    {
        guard_t guard(lock_);
        return s_;
    }
    // The host directory of the root a normalized path's first component
    // names; empty when none does.
    std::string map(const std::string& first)
    {
        guard_t guard(lock_);
        for (const auto& e : s_.entries)
            if (e.name == first)
                return e.path;
        return {};
    }

private:
    using guard_t = runtime::syncers::spinlock::guard_t;
    void widths()
    {
        s_.name_width = s_.description_width = 0;
        for (const auto& e : s_.entries) {
            s_.name_width = std::max(s_.name_width, uint32_t(e.name.size()));
            s_.description_width = std::max(s_.description_width, uint32_t(e.description.size()));
        }
    }

    runtime::syncers::spinlock lock_;
    snapshot_t s_;
};

root& s_root()
{
    static root r;
    return r;
}

// The listing of the roots, copied when it is opened.
class root_handle final : public handle {
public:
    explicit root_handle(root::snapshot_t s) : s_(std::move(s)) {}
    bool next(name_t& out) override
    {
        if (position_ >= s_.entries.size())
            return false;
        const auto& e = s_.entries[position_++];
        const char* prefix = !e.name.empty() && e.name[0] != '/' ? "/" : "";
        // "%s%-*s -> %-*s": each field padded on the right to its column's width.
        std::string line = prefix;
        line += e.name;
        line.append(s_.name_width - std::min<size_t>(s_.name_width, e.name.size()), ' ');
        line += " -> ";
        line += e.description;
        line.append(s_.description_width - std::min<size_t>(s_.description_width, e.description.size()), ' ');
        out.filename = e.name;
        out.longname = std::move(line);
        return true;
    }

private:
    root::snapshot_t s_;
    size_t position_ = 0;
};

// A path of the peer below one root.
struct resolved_t {
    std::shared_ptr<tree_t> tree;
    std::string relative;
    std::string host;
};

class real_t final : public server_t, public handles {
public:
    void close(const std::string& h) override { handles::close(h); }

    std::string open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attrs) override
    {
        debug("VFS: open \"%s\"", path.c_str());
        const std::string normalized = normalize_or_refuse(path);
        debug("VFS: open normalized \"%.*s\"", int(normalized.size()), normalized.c_str());
        const resolved_t r = map(normalized);
        return handles::open(open_file(*r.tree, r.relative, r.host, flags, attrs, path), path, false);
    }
    network::request_queue read(const std::string& h, uint64_t offset, uint32_t length) override
    {
        return handles::read(h, offset, length);
    }
    void write(const std::string& h, uint64_t offset, const runtime::lstr_t& data) override
    {
        get(h).write(offset, data);
    }
    void remove(const std::string& path) override
    {
        const resolved_t r = resolve(path, "remove");
        remove_entry(*r.tree, r.relative, r.host, "");
    }
    void rename(const std::string& source, const std::string& target) override
    {
        const resolved_t from = resolve(source, "rename");
        const resolved_t to = resolve(target, "rename");
        struct stat st {};
        if (!from.tree->stat(from.relative, st, false))
            file_not_found::raise("\"%s\" not found", from.host.c_str());
        refuse_protected_name(*from.tree, from.relative, from.host);
        // A folder above a protected file stays where it is, so the file keeps its path.
        if (is_protected(st) || (S_ISDIR(st.st_mode) && holds_protected(st)))
            refuse_protected(from.host);
        refuse_protected_name(*to.tree, to.relative, to.host);
        if (to.tree->stat(to.relative, st, false))
            sftp_error::raise("\"%s\" already exist", to.host.c_str());
        const int e = move(*from.tree, from.relative, *to.tree, to.relative, st);
        if (e == 0)
            return;
        if (e == EEXIST)
            sftp_error::raise("\"%s\" already exist", to.host.c_str());
        sftp_error::raise("unable to rename \"%s\" to \"%s\" because of %s", from.host.c_str(), to.host.c_str(),
                          std::strerror(e));
    }
    std::string opendir(const std::string& path) override
    {
        const std::string normalized = normalize_or_refuse(path);
        debug("VFS: opendir \"%.*s\"", int(normalized.size()), normalized.c_str());
        if (normalized.empty() || normalized == "/")
            return handles::open(std::make_unique<root_handle>(s_root().snapshot()), normalized, true);
        const resolved_t r = map(normalized);
        return handles::open(std::make_unique<dir_handle>(r.tree, r.relative, path), path, true);
    }
    bool readdir(const std::string& h, name_t& entry) override { return handles::next(h, entry); }
    void mkdir(const std::string& path, const attributes_t& attrs) override
    {
        const resolved_t r = resolve(path, "mkdir");
        struct stat st {};
        if (r.tree->stat(r.relative, st, false))
            sftp_error::raise("\"%s\" already exist", r.host.c_str());
        if (const int e = make_directories(*r.tree, r.relative, directory_mode(attrs)))
            sftp_error::raise("unable to mkdir \"%s\" because of %s", r.host.c_str(), std::strerror(e));
    }
    void rmdir(const std::string& path) override
    {
        const resolved_t r = resolve(path, "rmdir");
        struct stat st {};
        if (!r.tree->stat(r.relative, st, false))
            file_not_found::raise("\"%s\" not found", r.host.c_str());
        if (!S_ISDIR(st.st_mode))
            file_not_found::raise("\"%s\" is not a directory", r.host.c_str());
        if (!empty_directory(*r.tree, r.relative))
            sftp_error::raise("unable to rmdir \"%s\" because of not empty", r.host.c_str());
        std::string name;
        const int dir = r.relative.empty() ? -1 : r.tree->parent(r.relative, name);
        errno = EBUSY;
        const int rc = dir == -1 ? -1 : ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        const int e = errno;
        if (dir != -1)
            ::close(dir);
        if (rc != 0)
            sftp_error::raise("unable to rmdir \"%s\" because of %s", r.host.c_str(), std::strerror(e));
    }
    void stat(const std::string& path, attributes_t& attrs) override
    {
        const resolved_t r = resolve(path, "stat");
        stat_entry(*r.tree, r.relative, r.host, true, attrs);
    }
    void lstat(const std::string& path, attributes_t& attrs) override
    {
        const resolved_t r = resolve(path, "lstat");
        stat_entry(*r.tree, r.relative, r.host, names_directory(path), attrs);
    }
    void fstat(const std::string& h, attributes_t& attrs) override { get(h).fstat(attrs); }

private:
    // Creates every missing directory of `relative` below the tree; 0 or
    // errno, EACCES for a protected name.
    static int make_directories(const tree_t& tree, const std::string& relative, mode_t mode)
    {
        std::string done;
        for (const auto& part : split_components(relative)) {
            const int dir = tree.open(done, O_PATH | O_DIRECTORY);
            int rc = -1;
            if (dir != -1 && names_protected(dir, part))
                errno = EACCES;
            else if (dir != -1)
                rc = ::mkdirat(dir, part.c_str(), mode);
            const int e = errno;
            if (dir != -1)
                ::close(dir);
            if (rc != 0 && e != EEXIST)
                return e;
            done = done.empty() ? part : done + "/" + part;
        }
        return 0;
    }

    // Moves an entry to a free name, creating the target's missing
    // directories (0755); across file systems a regular file is copied and
    // its source removed. 0 or errno; a root itself never moves.
    static int move(const tree_t& from, const std::string& source, const tree_t& to, const std::string& target,
                    const struct stat& st)
    {
        if (source.empty() || target.empty())
            return EBUSY;
        const size_t slash = target.rfind('/');
        if (slash != std::string::npos)
            if (const int e = make_directories(to, target.substr(0, slash), 0755))
                return e;
        std::string from_name, to_name;
        const int from_dir = from.parent(source, from_name);
        const int to_dir = from_dir == -1 ? -1 : to.parent(target, to_name);
        int rc =
            to_dir == -1 ? -1 : ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE);
        int e = rc == 0 ? 0 : errno;
        if (rc != 0 && e == EXDEV && S_ISREG(st.st_mode))
            e = copy_across(from_dir, from_name, to_dir, to_name, st);
        for (int fd : {from_dir, to_dir})
            if (fd != -1)
                ::close(fd);
        return e;
    }

    static int copy_across(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                           const struct stat& st)
    {
        // What was looked at may have been replaced since: the source is
        // read only while it is a regular file.
        bool not_regular = false;
        const int in = runtime::file::open_regular_at(from_dir, from_name.c_str(), O_RDONLY, 0, not_regular);
        if (in == -1)
            return errno;
        const int out = runtime::file::open_regular_at(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                                       st.st_mode & 0777, not_regular);
        if (out == -1) {
            const int e = errno;
            ::close(in);
            return e;
        }
        char buffer[32768];
        int e = 0;
        for (;;) {
            const ssize_t n = runtime::file::sys_read(in, buffer, sizeof buffer);
            if (n <= 0) {
                e = n < 0 ? errno : 0;
                break;
            }
            if (runtime::file::sys_write_all(out, buffer, size_t(n)) != n) {
                e = errno ? errno : EIO;
                break;
            }
        }
        ::close(in);
        if (::close(out) != 0 && !e)
            e = errno;
        if (!e && ::unlinkat(from_dir, from_name.c_str(), 0) != 0)
            e = errno;
        if (e)
            ::unlinkat(to_dir, to_name.c_str(), 0);
        return e;
    }

    static bool empty_directory(const tree_t& tree, const std::string& relative)
    {
        const int fd = tree.open(relative, O_RDONLY | O_DIRECTORY);
        DIR* dir = fd == -1 ? nullptr : ::fdopendir(fd);
        if (!dir) {
            if (fd != -1)
                ::close(fd);
            return true;  // the removal reports the system's reason
        }
        bool empty = true;
        while (const struct dirent* d = ::readdir(dir))
            if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) {
                empty = false;
                break;
            }
        ::closedir(dir);
        return empty;
    }

    static resolved_t map(const std::string& normalized)
    {
        const std::vector<std::string> parts = split_components(normalized);
        const std::string host_root = parts.empty() ? std::string() : s_root().map(parts[0]);
        if (host_root.empty())
            file_not_found::raise("\"%s\" not found", normalized.c_str());
        resolved_t r;
        r.tree = std::make_shared<tree_t>(host_root);
        r.relative = join_components(parts, 1);
        r.host = r.tree->host_path(r.relative);
        return r;
    }

    static resolved_t resolve(const std::string& path, const char* operation)
    {
        const std::string normalized = normalize_or_refuse(path);
        debug("VFS: %s \"%.*s\"", operation, int(normalized.size()), normalized.c_str());
        return map(normalized);
    }
};

}  // namespace impl

void add_root(const runtime::lstr_t& name, const runtime::lstr_t& path, const runtime::lstr_t& description)
{
    impl::s_root().add({name.to_string(), path.to_string(), description.to_string()});
}

void remove_root(const runtime::lstr_t& name) { impl::s_root().remove(name.to_string()); }
void clear_roots() { impl::s_root().clear(); }

void add_server_roots()
{
    static const struct {
        const char *name, *path, *description;
    } server_roots[] = {
        {"zrvcs-home", "/usr/local/zrvcs", "zrvcs home-root"},
        {"zrvcs-var", "/var/zrvcs", "zrvcs var-root"},
    };
    for (const auto& row : server_roots) {
        struct stat st {};
        if (::lstat(row.path, &st) == 0)
            add_root(row.name, row.path, row.description);
    }
}

kind_t ctor_real()
{
    return {"REAL", [] { return sh_server_t(std::make_shared<impl::real_t>()); }};
}

}  // namespace network::proto::sftp::vfs
