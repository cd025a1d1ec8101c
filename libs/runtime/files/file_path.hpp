#pragma once
// runtime::file::path_t: a parsed path with its native texts and a lazily
// filled status cache. A failed stat(2) is never cached, so a file created
// later is seen; operations that change the file drop the cache.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/files/path_parts.hpp"
#include "runtime/unicode/ustring.hpp"

namespace runtime::file {

class path_t {
public:
    path_t();
    explicit path_t(const runtime::path::parts_t& parts);
    explicit path_t(const runtime::lstr_t& text);
    // Joins directory and name (directory first).
    path_t(const runtime::lstr_t& name, const runtime::lstr_t& directory);
    path_t(const path_t& other);
    path_t(path_t&& other) noexcept;
    path_t& operator=(const path_t& other);
    path_t& operator=(path_t&& other) noexcept;
    ~path_t();

    const char* c_path() const;
    const char* c_dir() const;
    const char* c_name() const;
    const char* c_ext() const;
    const std::string& path() const;
    unicode::local::ustring_t u_path() const;
    unicode::local::ustring_t u_dir() const;
    unicode::local::ustring_t u_name() const;
    const runtime::path::parts_t& parts() const;
    const std::string& label() const;
    void set_label(const std::string& text);

    bool exists() const;
    bool is_file() const;
    bool is_dir() const;
    bool is_chr() const;
    bool is_blk() const;
    bool is_fifo() const;
    bool is_sock() const;
    // lstat(2) succeeds and the entry is a symbolic link; the lstat record is
    // copied into `record` when given and the path is a link.
    bool is_link(struct stat* record = nullptr) const;
    time_t atime() const;
    time_t mtime() const;
    time_t ctime() const;
    uint64_t nlink() const;
    mode_t mode() const;
    int64_t size() const;
    int64_t ino() const;
    int64_t dev() const;
    bool is_readable() const;
    bool is_writable() const;
    bool is_executable() const;
    const std::string& owner_name() const;
    const std::string& md5_of_path() const;
    const std::string& link_target() const;
    void refresh();
    void set_stat(const struct stat& record);
    void swap(path_t& other) noexcept;
    void take(path_t& other) noexcept;

    // Removes the entry (rmdir for a directory; a link is unlinked without
    // touching its target); true when it is gone or was missing.
    bool remove();
    path_t resolve_links() const;
    bool chmod(mode_t mode);
    bool apply_times();
    bool link_to(const char* name) const;
    void read_blocks(const std::function<void(const char*, size_t)>& callback) const;

    bool move_to(const char* target);
    bool write(const runtime::lstr_t& text);
    void read(std::string& out, uint64_t offset = 0, uint64_t size = UINT64_MAX) const;

private:
    struct impl;
    const struct stat* status() const;
    std::unique_ptr<impl> impl_;
};

path_t make_entry(const runtime::lstr_t& text);

// Reads an open descriptor to its end in blocks of 32,768 bytes, each full but
// the last; `path` names the file in the read error.
void read_blocks(int fd, const char* path, const std::function<void(const char*, size_t)>& callback);

}  // namespace runtime::file
