#pragma once
// A host directory that the peer's paths are resolved below. Every open,
// stat, remove, rename, mkdir and rmdir goes through the directory's own
// descriptor, so neither ".." nor a symbolic link leads out of it. Also the
// peer-path normalization, the product files that no path may reach, and
// the attributes of stat data.

#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "proto/sftp/attributes.hpp"

namespace network::proto::sftp::vfs {

// Debug lines "VFS: ..." are written only with ZRVCSD_SFTP_AGENT_VFS_DEBUG.
bool debug_enabled();
void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The peer's UTF-8 path in the process charset, normalized ("/"-rooted,
// without "." and ".."); false when ".." would climb above the top or the
// path holds a NUL byte.
bool normalize(const std::string& peer_path, std::string& out);
// The same, failing: a path holding a NUL byte with sftp_error, one that
// climbs above the top with file_not_found, both "\"%s\" invalid path".
std::string normalize_or_refuse(const std::string& peer_path);

// Whether the peer's path ends in "/" or "/." after a name: as for the
// system, a symbolic link in the last place is then followed even where the
// entry itself is asked for.
bool names_directory(const std::string& peer_path);

// Files no SFTP path may open, read, write, remove or replace (the product's
// key, certificate, CA and cache files), compared by device and inode: a
// registered path protects the file it names now and every file it has named
// that still exists, wherever it was moved. Each check looks at the paths
// again.
void protect_file(const std::string& host_path);
void clear_protected_files();
bool is_protected(const struct stat& st);
// Whether `name` in the folder open as `folder_fd` is a protected path or one
// of its atomic writer's temporary names, whether or not a file is there.
bool names_protected(int folder_fd, const std::string& name);
// Whether a protected path runs through the folder.
bool holds_protected(const struct stat& folder);

// Size, permissions and both times from `st`; without it, size all ones and
// the rest 0. All four are marked present.
void fill_attributes(const struct stat* st, attributes_t& attributes);

class tree_t {
public:
    // `host_root` is trusted (registered by the agent); relative paths are
    // "/"-joined components without "." or "..", empty for the root itself.
    explicit tree_t(std::string host_root);
    ~tree_t();
    tree_t(const tree_t&) = delete;
    tree_t& operator=(const tree_t&) = delete;

    const std::string& root() const { return root_; }
    // The host path for messages: the root, "/" and the relative path.
    std::string host_path(const std::string& relative) const;

    // A descriptor below the root, or -1 with errno.
    int open(const std::string& relative, int flags, mode_t mode = 0) const;
    // The entry's stat data, links followed below the root or not at all;
    // false with errno.
    bool stat(const std::string& relative, struct stat& st, bool follow) const;
    // The parent directory (O_PATH) of a non-empty relative path and the
    // last component; -1 with errno.
    int parent(const std::string& relative, std::string& name) const;

private:
    std::string root_;
    int fd_ = -1;
    int error_ = 0;
};

using sh_tree_t = std::shared_ptr<const tree_t>;

// The relative path of a normalized path's components from `first` on.
std::string join_components(const std::vector<std::string>& components, size_t first);
std::vector<std::string> split_components(const std::string& normalized);

}  // namespace network::proto::sftp::vfs
