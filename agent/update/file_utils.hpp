#pragma once
// File records, digests and unpacking of the update files. Every call may
// block on the disk: the product workers call them off the io thread.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/update/file_state.hpp"

namespace qe::utils {

// The whole file. A failing open is a filesystem_error "open" with the path
// (so is a link, FIFO or device at it, never followed nor waited on, here and
// in every call below), a failing fstat a system_error "fstat", a short read
// "unexpected eof".
std::vector<char> read_file(const std::string& path);

// Lower-case hexadecimal MD5 of the file's content, read in 1 MiB blocks so
// memory stays constant whatever the size.
std::string get_file_md5(const std::string& path);

// name = last path component, size = the low 32 bits of the size, md5.
qe::update::file_state_t get_file_info(const std::string& path);

// Replaces the file's content (mode 0600 for a new file).
void write_file(const std::string& path, const std::vector<char>& bytes);

// Expands the ".lzma" file `source` into `destination` (mode 0644) and
// gives the expanded size; the source stays. An expansion past `limit` bytes
// fails as it grows, one that `abandoned` tells to stop (asked per block)
// fails at once. On failure the destination is removed and the error passes
// on.
uint64_t lzma_unpack(const std::string& source, const std::string& destination, uint64_t limit = UINT64_MAX,
                     const std::function<bool()>& abandoned = {});

}  // namespace qe::utils
