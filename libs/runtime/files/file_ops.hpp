#pragma once
// Whole-file reads and writes, directory creation along a path, copy, move,
// rename, remove and collision-free names. Writers that replace a file go
// through the atomic writer: a failure never loses the old file.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "runtime/files/file_path.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime::file {

enum write_flags_t : unsigned {
    write_sync = 1,
    write_create_dirs = 2,
    write_private = 4,
    write_append = 8,
};

// A fixed leaf name that create_dir appends so that create_path makes every
// component of a directory.
extern const std::string leaf_marker;

constexpr uint64_t whole_file = UINT64_MAX;

// Reads `size` bytes at `offset` (whole_file: the whole file from offset 0)
// into memory the reader provides.
void read_file(runtime::if_memreader_t& reader, const char* path, uint64_t offset = 0, uint64_t size = whole_file);
// The same from `fd`, open for reading and left open; `path` names it in errors.
void read_file(runtime::if_memreader_t& reader, int fd, const char* path, uint64_t offset = 0,
               uint64_t size = whole_file);
// The same; standard exceptions become io_error_exception.
void read_file_guarded(runtime::if_memreader_t& reader, const char* path, uint64_t offset = 0,
                       uint64_t size = whole_file);
void read_file_guarded(runtime::if_memreader_t& reader, int fd, const char* path, uint64_t offset = 0,
                       uint64_t size = whole_file);

void write_file(const char* path, const runtime::lstr_t& data, unsigned flags = 0);

// Creates the missing directories above the last component; 0, or -1 with errno.
int create_path(const runtime::lstr_t& path, mode_t mode);
int create_path(const std::string& path, mode_t mode);
int create_path(const path_t& path, mode_t mode);
// Throwing form: the parents of a file path, mode 0755.
void create_parent_dirs(const char* path);
// The directory itself and its missing parents.
int create_dir(const char* dir, mode_t mode);
int create_dir(const runtime::lstr_t& dir, mode_t mode);
int create_dir(const path_t& dir, mode_t mode);
inline int make_dirs(const runtime::lstr_t& dir, mode_t mode) { return create_dir(dir, mode); }

void copy_file(const char* source, const char* target, bool overwrite, bool allow_link, bool create_dirs,
               bool source_gzip, bool target_gzip);
// copy_file of the regular file `name` inside the open directory `dir`
// (`source` names it in messages), opened without following a symbolic link
// and refused when it is no regular file; no compression. A hard link
// (allow_link) is made from that name, never through a link.
void copy_file_at(int dir, const char* name, const char* source, const char* target, bool overwrite,
                  bool allow_link, bool create_dirs);
void rename(const char* from, const char* to);
void remove(path_t& entry, bool quiet);
void remove(const char* path, bool quiet);
std::string random_path(const runtime::lstr_t& path, int tries);
std::string random_path(const path_t& path, int tries);
std::string unique_path(const runtime::lstr_t& path, int tries);
std::string unique_path(const path_t& path, int tries);

}  // namespace runtime

namespace runtime {
// Appends the whole content of a file to `out`.
std::string& read_file(std::string& out, const char* path);
}  // namespace runtime
