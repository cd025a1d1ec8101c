#pragma once
// Plain POSIX file access for the crypto and compression code: block reads,
// whole-file reads and atomic replacement of a file. Every call repeats on
// EINTR and every descriptor is close-on-exec. Failures raise the runtime's
// io exceptions with the errno text.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace runtime::detail {

// Block size in which files are read.
constexpr size_t file_block_size = 32768;

// "<system message> (errno=<e>)".
std::string errno_text(int e);

// Size of a regular file; false (errno set, or EISDIR/EINVAL for other kinds)
// when `path` does not name one.
bool regular_file_size(const char* path, uint64_t& size);

// Hands the file's content to `each` in blocks of at most file_block_size
// bytes, in order, until end of file; an empty file gives no block.
void read_blocks(const char* path, const std::function<void(const char* data, size_t length)>& each);

// Appends the whole content of the file to `out`.
void read_file(const char* path, std::string& out);

// A file written under a temporary name in the destination's folder and
// renamed over the destination by commit(); removed when not committed.
class atomic_file_t {
public:
    atomic_file_t(const char* destination, mode_t mode);
    atomic_file_t(const atomic_file_t&) = delete;
    atomic_file_t& operator=(const atomic_file_t&) = delete;
    ~atomic_file_t();

    // Reserves `size` bytes on disk ahead of writing (a hint: failure is ignored).
    void prealloc(uint64_t size);
    void write(const void* data, size_t length);
    // Flushes, renames over the destination and flushes the folder.
    void commit();

private:
    std::string destination_;
    std::string temporary_;
    int fd_ = -1;
};

// Replaces the file `path` with `data` (mode 0644) atomically.
void write_file(const char* path, const std::string& data);

}  // namespace runtime::detail
