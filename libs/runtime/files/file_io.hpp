#pragma once
// runtime::file_io_t: a named file opened for reading or created for writing,
// through a plain descriptor back end or a gzip back end. "-" names standard
// input (open) or standard output (create). One thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

namespace file {
class path_t;
}

class file_io_t;

// Back end: a transfer that fails closes the owner before the error leaves.
class file_io_impl_t {
public:
    virtual ~file_io_impl_t() {}
    virtual void flush() = 0;
    virtual void write_data(const void* buffer, size_t length) = 0;
    virtual void read_data(void* buffer, size_t length, int64_t* count) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual bool prealloc(int64_t size) = 0;
    // False when the close failed (already logged).
    virtual bool close() = 0;
};

class file_io_t {
public:
    explicit file_io_t(const runtime::lstr_t& name);
    explicit file_io_t(const file::path_t& path);
    virtual ~file_io_t();
    file_io_t(const file_io_t&) = delete;
    file_io_t& operator=(const file_io_t&) = delete;

    virtual void close();
    // close() that raises write_io_error_exception when the last data could
    // not be written out (writers that commit afterwards).
    void finish();

    void set_name(const runtime::lstr_t& name);
    const std::string& name() const { return name_; }
    bool is_open() const { return backend_ != nullptr; }
    bool read_mode() const { return read_mode_; }

    // Replaces the file (unlink first) and opens it for writing; compressed
    // output is a gzip stream at level 9.
    file_io_t& create(bool compressed, mode_t mode);
    // Takes over a descriptor already created for writing (atomic writers).
    file_io_t& attach_created(int fd, bool compressed);
    file_io_t& open(bool compressed);
    // Takes over a descriptor already open for reading.
    file_io_t& attach_opened(int fd, bool compressed);

    void write(const void* buffer, size_t length);
    // Reads up to `length` bytes. With `count`, a short read at end of file
    // stores the bytes read and leaves the file open, and an error stores -1;
    // without it both raise.
    void read(void* buffer, size_t length, int64_t* count);
    int64_t seek(int64_t offset, int whence);
    bool prealloc(int64_t size);
    void flush();

private:
    void attach(int fd, bool compressed);

    std::string name_;
    bool read_mode_ = true;
    std::unique_ptr<file_io_impl_t> backend_;
};

namespace file_io {

enum : unsigned { whole_private = 1, whole_compressed = 2, whole_create_dirs = 4 };

void write_whole(const runtime::lstr_t& path, const runtime::lstr_t& data, unsigned flags);
// Largest content read_whole builds from a compressed file.
constexpr size_t max_whole_expand = 256u << 20;
// Appends the content of the file at `path`, which is opened by open_regular
// (never through a link, nothing but a regular file of storage, never waiting
// on what the path names); `compressed`: gzip-expanded.
void read_whole(const runtime::lstr_t& path, std::string& out, bool compressed);

}  // namespace file_io

}  // namespace runtime
