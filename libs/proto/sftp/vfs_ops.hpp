#pragma once
// Operations on an entry below a host tree, shared by the file systems over
// host directories. `host` names the entry in messages. Files are opened only
// when regular (a FIFO or device never blocks the session), modes from the
// peer are masked, and the protected product files are refused.

#include <memory>
#include <string>

#include "proto/sftp/attributes.hpp"
#include "proto/sftp/vfs_handles.hpp"
#include "proto/sftp/vfs_tree.hpp"
#include "runtime/files/file_sys.hpp"

namespace network::proto::sftp::vfs {

// Creation modes: the peer's permissions (or the default) within 0777 and
// never wider than the ceiling; setuid, setgid and sticky bits never pass.
mode_t file_mode(const attributes_t& attributes);       // default 0600, at most 0644
mode_t directory_mode(const attributes_t& attributes);  // default 0755, at most 0755

// "\"<host>\": Permission denied".
[[noreturn]] void refuse_protected(const std::string& host);
// Refuses an entry whose name is protected (names_protected) before any
// system call makes, opens or moves it.
void refuse_protected_name(const tree_t& tree, const std::string& relative, const std::string& host);

std::unique_ptr<file_handle> open_file(const tree_t& tree, const std::string& relative, const std::string& host,
                                       runtime::file::oflags_t flags, const attributes_t& attributes,
                                       const std::string& client_path);
// Removes a non-directory; a failure raises "unable to remove <kind>"<host>"
// because of <system text>" (`kind` empty or ending in a space).
void remove_entry(const tree_t& tree, const std::string& relative, const std::string& host, const char* kind);
// Attributes of an entry (links followed below the tree, or not at all); a
// missing entry is file_not_found "\"<host>\" not found".
void stat_entry(const tree_t& tree, const std::string& relative, const std::string& host, bool follow,
                attributes_t& attributes);

// The pure-virtual-free refusal "<op> operation is not supported".
[[noreturn]] void unsupported(const char* operation);

}  // namespace network::proto::sftp::vfs
