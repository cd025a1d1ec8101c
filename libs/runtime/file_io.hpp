#pragma once
// INTERIM (replaced by the file layer when it lands): whole-file write and
// read as the key and certificate files use them. Writes are atomic (temporary
// file in the same directory, fsync, rename, directory fsync).

#include <string>

#include "runtime/lstr.hpp"

namespace runtime::file_io {

// 1: file mode 0600, directory mode 0700; 2: gzip; 4: create the parents.
enum : unsigned { whole_private = 1, whole_compressed = 2, whole_create_dirs = 4 };

void write_whole(const runtime::lstr_t& path, const runtime::lstr_t& data, unsigned flags);
// Appends the file's content; with `compressed` the gzip reader also accepts
// plain files.
void read_whole(const runtime::lstr_t& path, std::string& out, bool compressed);

}  // namespace runtime::file_io
