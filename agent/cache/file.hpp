#pragma once
// The cache file: one absolute path, read whole and replaced whole through
// the container. It is read only through the one descriptor that opened it,
// never through a link and only when it is a regular file of storage, and the
// open never waits on what is at the path (runtime::file::open_regular).
// Replacement goes through a temporary file beside it and a rename
// (runtime::file::atomic_file_t), which replaces a link and not its target,
// so a crash or a failed write leaves the previous file; the file is 0600
// whatever mode an older one had, and a missing cache directory (one level
// only) is created 0700.

#include <boost/filesystem/path.hpp>

#include "agent/cache/container.hpp"
#include "runtime/files/file_sys.hpp"

namespace qe::cache {

class file_t {
public:
    // Raises the filesystem error "status" with EC_NOT_ABSOLUTE_PATH for a
    // relative path.
    void set_path(const boost::filesystem::path& path);
    const boost::filesystem::path& path() const { return path_; }

    // The file opened for reading; none (below 0) when there is no cache file:
    // nothing at the path, or something other than a regular file (a link
    // among them). Other failures raise ("open").
    runtime::file::fd_closer_t open() const;
    // The container's answer for the file open(); I/O failures raise
    // ("fstat", "read").
    bool read(int fd, const bytes_callback_t& callback) const;
    // Checks the path (a missing cache directory is created) and seals `data`
    // in the container for replace(); false when the container refuses.
    // Raises the errors of the path and of the cache key.
    bool seal(const void* data, unsigned size);
    // Replaces the file with what seal() made. Its I/O failures (a full disk,
    // a read-only file system) raise, and the file then is as before.
    void replace();

private:
    void check_absolute() const;

    boost::filesystem::path path_;
    container_t container_;
    // What seal() made, until replace() writes it.
    std::vector<uint8_t> sealed_;
};

// A path as the filesystem library prints one: in double quotes, with '"' and
// '&' escaped by '&'.
std::string quoted(const boost::filesystem::path& path);

// The whole content of an open cache file; failures raise ("fstat", "read").
std::string read_open_file(int fd);

}  // namespace qe::cache
