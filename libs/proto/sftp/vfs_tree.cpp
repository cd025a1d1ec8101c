#include "proto/sftp/vfs_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "proto/sftp/errors.hpp"

#include "proto/start/statics.hpp"
#include "runtime/files/atomic_file.hpp"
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
    if (peer_path.find('\0') != std::string::npos)
        return false;
    out = unicode::local::utf8_to_native(peer_path);
    return runtime::path::normalize(out);
}

std::string normalize_or_refuse(const std::string& peer_path)
{
    // The system would see the path cut short at the NUL.
    if (peer_path.find('\0') != std::string::npos) {
        std::string shown;
        for (const char c : peer_path)
            shown += c ? std::string(1, c) : std::string("\\0");
        network::proto::exceptions_namespace::sftp_error::raise("\"%s\" invalid path", shown.c_str());
    }
    std::string normalized;
    if (!normalize(peer_path, normalized))
        network::proto::sftp::exceptions_namespace::file_not_found::raise("\"%s\" invalid path", peer_path.c_str());
    return normalized;
}

bool names_directory(const std::string& peer_path)
{
    std::string_view p(peer_path);
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.")
        p.remove_suffix(1);
    if (p.empty() || p.back() != '/')
        return false;
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    return !p.empty();
}

namespace {

using identity_t = std::pair<dev_t, ino_t>;

// A file a protected path has named, held open (O_PATH) so that its number
// cannot pass to another file while it is remembered.
struct held_t {
    int fd;
    identity_t id;
};

// A protected path and the files it has named that still exist, so that a
// file moved away (with a folder above it) stays protected; a replaced or
// removed file is forgotten at the next look.
struct protected_t {
    std::string path;
    std::vector<held_t> seen;  // newest last
};

constexpr size_t identities_kept = 16;

std::mutex protected_lock;
std::vector<protected_t>& protected_files()
{
    static std::vector<protected_t> files;
    return files;
}

void forget(std::vector<held_t>& seen, std::vector<held_t>::iterator at)
{
    ::close(at->fd);
    seen.erase(at);
}

// With the lock held: forgets the files no name leads to any more and
// records the file the path names now.
void refresh(protected_t& p)
{
    for (auto it = p.seen.begin(); it != p.seen.end();) {
        struct stat st {};
        if (::fstat(it->fd, &st) != 0 || st.st_nlink == 0)
            forget(p.seen, it);
        else
            ++it;
    }
    auto known = [&](const struct stat& st) {
        return std::any_of(p.seen.begin(), p.seen.end(),
                           [&](const held_t& h) { return h.id == identity_t{st.st_dev, st.st_ino}; });
    };
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0 || known(st))
        return;
    // The file held is the one recorded, even when the path changed since.
    const int fd = ::open(p.path.c_str(), O_PATH | O_CLOEXEC);
    if (fd == -1)
        return;
    if (::fstat(fd, &st) != 0 || known(st)) {
        ::close(fd);
        return;
    }
    if (p.seen.size() == identities_kept)
        forget(p.seen, p.seen.begin());
    p.seen.push_back({fd, {st.st_dev, st.st_ino}});
}

bool seen(const identity_t& id)
{
    for (const auto& p : protected_files())
        for (const auto& h : p.seen)
            if (h.id == id)
                return true;
    return false;
}

std::vector<std::string> protected_paths()
{
    std::lock_guard<std::mutex> guard(protected_lock);
    std::vector<std::string> paths;
    for (const auto& p : protected_files())
        paths.push_back(p.path);
    return paths;
}

// The folders above `path`, nearest first, up to "/".
std::vector<std::string> folders_above(std::string path)
{
    std::vector<std::string> out;
    for (;;) {
        const size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return out;
        path.resize(slash ? slash : 1);
        out.push_back(path);
        if (slash == 0)
            return out;
    }
}

}  // namespace

void protect_file(const std::string& host_path)
{
    std::lock_guard<std::mutex> guard(protected_lock);
    protected_files().push_back({host_path, {}});
    refresh(protected_files().back());
}

void clear_protected_files()
{
    std::lock_guard<std::mutex> guard(protected_lock);
    for (auto& p : protected_files())
        for (const auto& h : p.seen)
            ::close(h.fd);
    protected_files().clear();
}

bool is_protected(const struct stat& st)
{
    std::lock_guard<std::mutex> guard(protected_lock);
    for (auto& p : protected_files())
        refresh(p);
    return seen({st.st_dev, st.st_ino});
}

bool names_protected(int folder_fd, const std::string& name)
{
    struct stat folder {};
    if (name.empty() || ::fstat(folder_fd, &folder) != 0)
        return false;
    for (const auto& path : protected_paths()) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            continue;
        const std::string own = path.substr(slash + 1);
        if (name != own && !runtime::file::is_temp_name(name, own))
            continue;
        struct stat st {};
        const std::string above = slash ? path.substr(0, slash) : "/";
        if (::stat(above.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
            return true;
    }
    return false;
}

bool holds_protected(const struct stat& folder)
{
    for (const auto& path : protected_paths()) {
        std::vector<std::string> above = folders_above(path);
        // The folders the path runs through once its links are resolved.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            for (auto& f : folders_above(real))
                above.push_back(std::move(f));
            std::free(real);
        }
        for (const auto& f : above) {
            struct stat st {};
            if (::stat(f.c_str(), &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
                return true;
        }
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
