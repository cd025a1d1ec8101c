#include "proto/sftp/vfs_tree.hpp"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "proto/start/statics.hpp"
#include "runtime/files/path_parts.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/platform/open_beneath.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/unicode/charset.hpp"

namespace network::proto::sftp::vfs {

bool debug_enabled()
{
    static const bool on = runtime::switches::flag("ZRVCSD_SFTP_AGENT_VFS_DEBUG");
    return on;
}

void debug(const char* format, ...)
{
    if (!debug_enabled())
        return;
    auto h = runtime::logging::is_logged(runtime::logging::SS_P2SFTP, runtime::logging::LL_NOTICE);
    if (!h)
        return;
    va_list args;
    va_start(args, format);
    runtime::logging::vmessage(0, h, format, args);
    va_end(args);
}

bool normalize(const std::string& peer_path, std::string& out)
{
    out = unicode::local::utf8_to_native(peer_path);
    return runtime::path::normalize(out);
}

namespace {

std::mutex protected_lock;
std::vector<std::string>& protected_paths()
{
    static std::vector<std::string> paths;
    return paths;
}

}  // namespace

void protect_file(const std::string& host_path)
{
    std::lock_guard<std::mutex> guard(protected_lock);
    protected_paths().push_back(host_path);
}

void clear_protected_files()
{
    std::lock_guard<std::mutex> guard(protected_lock);
    protected_paths().clear();
}

bool is_protected(const struct stat& st)
{
    std::lock_guard<std::mutex> guard(protected_lock);
    for (const auto& path : protected_paths()) {
        struct stat p {};
        if (::stat(path.c_str(), &p) == 0 && p.st_dev == st.st_dev && p.st_ino == st.st_ino)
            return true;
    }
    return false;
}

void fill_attributes(const struct stat* st, attributes_t& a)
{
    a.set_size(st ? uint64_t(st->st_size) : UINT64_MAX);
    a.set_permissions(st ? uint32_t(st->st_mode) : 0);
    a.set_times(st ? uint32_t(st->st_atime) : 0, st ? uint32_t(st->st_mtime) : 0);
}

std::vector<std::string> split_components(const std::string& normalized)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < normalized.size()) {
        size_t slash = normalized.find('/', at);
        if (slash == std::string::npos)
            slash = normalized.size();
        if (slash > at)
            out.push_back(normalized.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& components, size_t first)
{
    std::string out;
    for (size_t i = first; i < components.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += components[i];
    }
    return out;
}

tree_t::tree_t(std::string host_root) : root_(std::move(host_root))
{
    fd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ == -1)
        error_ = errno;
}

tree_t::~tree_t()
{
    if (fd_ != -1)
        ::close(fd_);
}

std::string tree_t::host_path(const std::string& relative) const
{
    if (relative.empty())
        return root_;
    return root_ + "/" + relative;
}

int tree_t::open(const std::string& relative, int flags, mode_t mode) const
{
    if (fd_ == -1) {
        errno = error_;
        return -1;
    }
    return runtime::platform::open_beneath(fd_, relative.c_str(), flags, mode);
}

bool tree_t::stat(const std::string& relative, struct stat& st, bool follow) const
{
    int fd;
    std::string name;
    if (follow || relative.empty())
        fd = open(relative, O_PATH);
    else
        fd = parent(relative, name);
    if (fd == -1)
        return false;
    const int r = follow || relative.empty() ? ::fstat(fd, &st) : ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r == 0;
}

int tree_t::parent(const std::string& relative, std::string& name) const
{
    const size_t slash = relative.rfind('/');
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    return open(slash == std::string::npos ? std::string() : relative.substr(0, slash), O_PATH | O_DIRECTORY);
}

}  // namespace network::proto::sftp::vfs
