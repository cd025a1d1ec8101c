#pragma once
// The cache file: one absolute path, read whole and replaced whole through
// the container. Replacement goes through a temporary file beside it and a
// rename (runtime::file::atomic_file_t), so a crash or a failed write leaves
// the previous file; the file is 0600 whatever mode an older one had, and a
// missing cache directory (one level only) is created 0700.

#include <boost/filesystem/path.hpp>

#include "agent/cache/container.hpp"

namespace qe::cache {

class file_t {
public:
    // Raises the filesystem error "status" with EC_NOT_ABSOLUTE_PATH for a
    // relative path.
    void set_path(const boost::filesystem::path& path);
    const boost::filesystem::path& path() const { return path_; }

    bool exists() const;

    // The container's answer; I/O failures raise ("open", "fstat", "read").
    bool read(const bytes_callback_t& callback) const;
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

}  // namespace qe::cache
