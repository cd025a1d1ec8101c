#include "proto/sftp/vfs_ops.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "proto/sftp/errors.hpp"
#include "runtime/errors/exceptions.hpp"

namespace network::proto::sftp::vfs {

using network::proto::exceptions_namespace::sftp_error;
using network::proto::sftp::exceptions_namespace::file_not_found;

namespace {

int os_flags(runtime::file::oflags_t flags)
{
    namespace fs = runtime::file;
    const unsigned access = flags & (fs::of_read_write | fs::of_read | fs::of_write);
    int out = access == fs::of_read_write ? O_RDWR : access == fs::of_write ? O_WRONLY : O_RDONLY;
    if (flags & fs::of_create)
        out |= O_CREAT;
    if ((flags & fs::of_exclusive) && (flags & fs::of_create))
        out |= O_EXCL;
    return out;
}

// A failure of the system for `host`; a path that would leave its tree says so.
[[noreturn]] void system_failure(const std::string& host, int e)
{
    if (e == EXDEV)
        sftp_error::raise("\"%s\" leads out of its root", host.c_str());
    sftp_error::raise("%s: %s", host.c_str(), std::strerror(e));
}

// The links one open follows in the last place, as many as the system would.
constexpr int max_links = 40;

[[noreturn]] void stat_failure(const std::string& host, int e)
{
    if (e == ENOENT || e == ENOTDIR)
        file_not_found::raise("\"%s\" not found", host.c_str());
    if (e == ELOOP)
        ::exceptions_namespace::BUG_exception::raise("too many levels of symbolic links on \"%s\"", host.c_str());
    system_failure(host, e);
}

}  // namespace

void refuse_protected(const std::string& host)
{
    sftp_error::raise("\"%s\": %s", host.c_str(), std::strerror(EACCES));
}

void refuse_protected_name(const tree_t& tree, const std::string& relative, const std::string& host)
{
    std::string name;
    const int dir = relative.empty() ? -1 : tree.parent(relative, name);
    if (dir == -1)
        return;  // the operation itself fails for the folder
    const bool refused = names_protected(dir, name);
    ::close(dir);
    if (refused)
        refuse_protected(host);
}

mode_t file_mode(const attributes_t& a) { return (a.has_permissions ? a.permissions : 0600) & 0644; }
mode_t directory_mode(const attributes_t& a) { return (a.has_permissions ? a.permissions : 0755) & 0755; }

void unsupported(const char* operation)
{
    network::proto::sftp::exceptions_namespace::not_supported::raise("%.*s operation is not supported",
                                                                     int(std::strlen(operation)), operation);
}

std::unique_ptr<file_handle> open_file(const tree_t& tree, const std::string& relative, const std::string& host,
                                       runtime::file::oflags_t flags, const attributes_t& attributes,
                                       const std::string& client_path)
{
    const int os = os_flags(flags);
    // An exclusive creation never follows a link (the system refuses it).
    const bool follow = (os & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    // A link in the last place is resolved here, below the tree, and the file
    // is opened without following one: the name checked before anything is
    // made is the name the system opens or creates.
    std::string path = relative;
    int fd = -1;
    for (int links = 0;; ++links) {
        std::string name;
        runtime::file::fd_closer_t dir(path.empty() ? -1 : tree.parent(path, name));
        struct stat st {};
        if (path.empty() || name == "." || name == "..") {
            if (!tree.stat(path, st, true))
                system_failure(host, errno);
            system_failure(host, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        }
        if (dir.get() == -1)
            system_failure(host, errno);
        if (names_protected(dir.get(), name))
            refuse_protected(host);
        const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && S_ISDIR(st.st_mode))
            system_failure(host, EISDIR);
        bool link = exists && S_ISLNK(st.st_mode);
        if (!link || !follow) {
            bool not_regular = false;
            fd = runtime::file::open_regular_at(dir.get(), name.c_str(), os, file_mode(attributes), not_regular);
            if (fd != -1)
                break;
            const int e = errno;
            // ELOOP: a link put in place since the look above.
            link = e == ELOOP && follow && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISLNK(st.st_mode);
            if (!link)
                system_failure(host, e);
        }
        const std::string target = runtime::file::read_link_at(dir.get(), name.c_str(), size_t(st.st_size));
        if (target.empty() || links == max_links)
            system_failure(host, target.empty() ? errno : ELOOP);
        if (target[0] == '/')
            system_failure(host, EXDEV);
        const size_t slash = path.rfind('/');
        path = slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    auto h = std::make_unique<file_handle>(fd, client_path);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        sftp_error::raise("%s: %s", host.c_str(), std::strerror(errno));
    if (is_protected(st))
        refuse_protected(host);
    // Truncation waits until the file is known to be an ordinary, unprotected one.
    if ((flags & runtime::file::of_truncate) && ::ftruncate(fd, 0) != 0)
        sftp_error::raise("%s: %s", host.c_str(), std::strerror(errno));
    return h;
}

void remove_entry(const tree_t& tree, const std::string& relative, const std::string& host, const char* kind)
{
    struct stat st {};
    if (!tree.stat(relative, st, false))
        file_not_found::raise("\"%s\" not found", host.c_str());
    if (S_ISDIR(st.st_mode))
        file_not_found::raise("\"%s\" is a directory", host.c_str());
    refuse_protected_name(tree, relative, host);
    if (is_protected(st))
        refuse_protected(host);
    std::string name;
    const int dir = tree.parent(relative, name);
    const int r = dir == -1 ? -1 : ::unlinkat(dir, name.c_str(), 0);
    const int e = errno;
    if (dir != -1)
        ::close(dir);
    if (r != 0)
        sftp_error::raise("unable to remove %s\"%s\" because of %s", kind, host.c_str(), std::strerror(e));
}

void stat_entry(const tree_t& tree, const std::string& relative, const std::string& host, bool follow,
                attributes_t& attributes)
{
    struct stat st {};
    if (!tree.stat(relative, st, follow))
        stat_failure(host, errno);
    fill_attributes(&st, attributes);
}

}  // namespace network::proto::sftp::vfs
