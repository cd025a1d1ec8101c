// "SYSINFO": the system reports in the collector's reports directory. The
// peer lists that directory, reads its files, inspects and deletes them; it
// writes nothing.

#include <string>
#include <sys/stat.h>

#include "proto/sftp/errors.hpp"
#include "proto/sftp/vfs_handles.hpp"
#include "proto/sftp/vfs_kinds.hpp"
#include "proto/sftp/vfs_ops.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::sftp::vfs {

using network::proto::sftp::exceptions_namespace::file_not_found;

namespace impl {

namespace {

runtime::syncers::spinlock& sysinfo_lock()
{
    static runtime::syncers::spinlock lock;
    return lock;
}

std::string& s_sysinfo_root()
{
    static std::string directory;
    return directory;
}

}  // namespace

class sysinfo_t final : public server_t, public handles {
public:
    void close(const std::string& h) override { handles::close(h); }

    std::string open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attrs) override
    {
        namespace fs = runtime::file;
        debug("VFS: open sysinfo \"%s\"", path.c_str());
        const located_t l = locate(path);
        debug("VFS: open normalized in FS \"%s\"", l.host.c_str());
        if (flags & (fs::of_write | fs::of_read_write | fs::of_create | fs::of_truncate))
            unsupported("write");
        return handles::open(open_file(*l.tree, l.relative, l.host, flags, attrs, path), path, false);
    }
    network::request_queue read(const std::string& h, uint64_t offset, uint32_t length) override
    {
        return handles::read(h, offset, length);
    }
    void write(const std::string&, uint64_t, const runtime::lstr_t&) override { unsupported("write"); }
    void remove(const std::string& path) override
    {
        const located_t l = locate(path);
        remove_entry(*l.tree, l.relative, l.host, "sysinfo ");
    }
    void rename(const std::string&, const std::string&) override { unsupported("rename"); }
    std::string opendir(const std::string& path) override
    {
        const std::string normalized = normalize_or_refuse(path);
        debug("VFS: opendir sysinfo \"%.*s\"", int(normalized.size()), normalized.c_str());
        if (!normalized.empty() && normalized != "/")
            file_not_found::raise("sysinfo opendir: only root is allowed, but \"%s\" requested", path.c_str());
        auto tree = std::make_shared<tree_t>(root());
        return handles::open(std::make_unique<dir_handle>(tree, std::string(), path), path, true);
    }
    bool readdir(const std::string& h, name_t& entry) override { return handles::next(h, entry); }
    void mkdir(const std::string&, const attributes_t&) override { unsupported("mkdir"); }
    void rmdir(const std::string&) override { unsupported("rmdir"); }
    void stat(const std::string& path, attributes_t& attrs) override
    {
        debug("VFS: stat sysinfo \"%s\"", path.c_str());
        const located_t l = locate(path);
        stat_entry(*l.tree, l.relative, l.host, true, attrs);
    }
    void lstat(const std::string& path, attributes_t& attrs) override
    {
        debug("VFS: lstat sysinfo \"%s\"", path.c_str());
        const located_t l = locate(path);
        stat_entry(*l.tree, l.relative, l.host, false, attrs);
    }
    void fstat(const std::string& h, attributes_t& attrs) override { get(h).fstat(attrs); }

    // The reports directory; file_not_found "sysinfo root not set" while unset.
    static std::string root()
    {
        std::string copy;
        {
            runtime::syncers::spinlock::guard_t guard(sysinfo_lock());
            copy = s_sysinfo_root();
        }
        if (copy.empty())
            file_not_found::raise("sysinfo root not set");
        return copy;
    }

private:
    struct located_t {
        std::shared_ptr<tree_t> tree;
        std::string relative;
        std::string host;
    };

    // The reports directory is taken before the path is normalized.
    static located_t locate(const std::string& path)
    {
        const std::string directory = root();
        const std::string normalized = normalize_or_refuse(path);
        located_t l;
        l.tree = std::make_shared<tree_t>(directory);
        l.relative = join_components(split_components(normalized), 0);
        l.host = directory + (normalized.empty() ? "/" : normalized);
        return l;
    }
};

}  // namespace impl

void set_sysinfo_root(const std::string& directory)
{
    runtime::syncers::spinlock::guard_t guard(impl::sysinfo_lock());
    impl::s_sysinfo_root() = directory;
}

kind_t ctor_sysinfo()
{
    return {"SYSINFO", [] { return sh_server_t(std::make_shared<impl::sysinfo_t>()); }};
}

}  // namespace network::proto::sftp::vfs
