#pragma once
// Plain POSIX reads for the crypto and compression code: full blocks in
// order, and whole files. Every call repeats on EINTR and every descriptor is
// close-on-exec. Failures raise the runtime's io exceptions with the errno
// text. (Writers use the atomic writer of atomic_file.hpp.)

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace runtime::detail {

// Block size in which files are read.
constexpr size_t file_block_size = 32768;

// Size of a regular file; false (errno set, or EISDIR/EINVAL for other kinds)
// when `path` does not name one.
bool regular_file_size(const char* path, uint64_t& size);

// Hands the file's content to `each` in blocks of at most file_block_size
// bytes, in order, until end of file; an empty file gives no block.
void read_blocks(const char* path, const std::function<void(const char* data, size_t length)>& each);

// Appends the whole content of the file to `out`.
void read_file(const char* path, std::string& out);

}  // namespace runtime::detail
