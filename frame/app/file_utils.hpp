#pragma once
// Blocking whole-buffer reads and writes through descriptors, whole-file
// reads, file digests and file stamps. Failures are exceptions; none logs.

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Fills `buffer` completely: "unexpected eof" (std::runtime_error) when the
// input ends early, a system error "read" otherwise; interrupted calls retry.
void read_exact(int fd, void* buffer, size_t size);
// As above, storing EC_UNEXPECTED_EOF or the errno in `ec` (untouched on success).
void read_exact(int fd, void* buffer, size_t size, boost::system::error_code& ec);

// Writes all of `data`; a write of nothing gives EC_UNEXPECTED_ERROR, a
// failure its errno, both with the prefix "write".
void write_all(int fd, const void* data, size_t size);
void write_all(int fd, const void* data, size_t size, boost::system::error_code& ec);

// The whole file, by its size at the time it is opened.
std::string read_file(const std::string& path);

// Raw digests (16 and 32 bytes) of the file's contents, streamed in 8 KiB
// blocks. Failures become cf_proto_exception_t with the mapped code and the
// text "MD5: <reason>: "<path>"" (or "SHA256: ...").
std::string file_md5(const boost::filesystem::path& path);
std::string file_sha256(const boost::filesystem::path& path);
// The same for a regular file only, opened without following a link and
// without blocking (a FIFO or a device fails with "not a regular file"); once
// `abandon` is set by another thread the digest stops within one block and
// fails with "abandoned".
std::string regular_file_sha256(const boost::filesystem::path& path, const std::atomic<bool>& abandon);

// Device, inode and inode change time: a file replaced under the same name,
// or changed in place, gets another stamp.
struct file_stamp_t {
    dev_t device = 0;
    ino_t inode = 0;
    time_t change_time = 0;

    static file_stamp_t of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_ctime}; }
    bool operator==(const file_stamp_t&) const = default;
};

// True when `path` is missing or its stamp differs from `stamp`.
bool file_changed(const file_stamp_t& stamp, const std::string& path);
