#pragma once
// Thin system-call wrappers of the file layer, descriptor guards and the
// memory readers that receive file contents. Every call is repeated while it
// fails with EINTR (close(2) excepted); results and errno are the system's.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "runtime/text/lstr.hpp"

namespace runtime {

// Receiver of file contents: extend(n) makes room for n more bytes and
// returns where to write them.
class if_memreader_t {
public:
    virtual ~if_memreader_t() = default;
    virtual char* extend(size_t n);
};

// Grows a caller's byte string.
class str_memreader_t : public if_memreader_t {
public:
    explicit str_memreader_t(std::string& target) : target_(&target) {}
    char* extend(size_t n) override;

private:
    std::string* target_;
};

// Runs a callable on destruction.
class scope_exit_t {
public:
    explicit scope_exit_t(std::function<void()> action) : action_(std::move(action)) {}
    ~scope_exit_t()
    {
        if (armed_)
            action_();
    }
    void release() { armed_ = false; }
    scope_exit_t(const scope_exit_t&) = delete;
    scope_exit_t& operator=(const scope_exit_t&) = delete;

private:
    std::function<void()> action_;
    bool armed_ = true;
};

}  // namespace runtime

namespace runtime::file {

// Open flags of sys_open.
using oflags_t = unsigned;
enum : oflags_t {
    of_create = 1,
    of_truncate = 2,
    of_read_write = 4,
    of_read = 8,
    of_write = 16,
    of_exclusive = 64,
};

// Looks up posix_fadvise in the objects loaded after the program (start-up).
void lookup_fadvise();

// Owns one descriptor and closes it on destruction or reset when it is >= 0.
class fd_closer_t {
public:
    explicit fd_closer_t(int fd = -1) : fd_(fd) {}
    fd_closer_t(fd_closer_t&& other) noexcept : fd_(other.release()) {}
    fd_closer_t& operator=(fd_closer_t&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    fd_closer_t(const fd_closer_t&) = delete;
    fd_closer_t& operator=(const fd_closer_t&) = delete;
    ~fd_closer_t() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held and takes `fd`.
    void reset(int fd = -1);

private:
    int fd_;
};

// On destruction, when the held variable differs from the replacement,
// closes the variable's descriptor and stores the replacement.
class fd_guard_t {
public:
    fd_guard_t(int& holder, int replacement) : holder_(holder), replacement_(replacement) {}
    ~fd_guard_t();
    fd_guard_t(const fd_guard_t&) = delete;
    fd_guard_t& operator=(const fd_guard_t&) = delete;

private:
    int& holder_;
    int replacement_;
};

// open(2) with the flags above; always O_CLOEXEC. An invalid flag set raises
// open_io_error_exception "invalid open flags 0x%04x".
bool sys_open(int& fd, const char* path, oflags_t flags, mode_t mode);
// open(2) of a file that must be regular, with O_CLOEXEC and O_NOFOLLOW added:
// the open itself is non-blocking, so a FIFO or device at the path never
// hangs it, and O_NONBLOCK is cleared again once fstat shows a regular file
// and fstatfs a storage file system. Returns the descriptor, or -1 with errno;
// `not_regular` tells that the path names something other than a regular file
// of storage: a FIFO, device, socket or directory, or a file of a pseudo file
// system such as proc or sysfs (errno is then EINVAL).
int open_regular(const char* path, int os_flags, mode_t mode, bool& not_regular);
// The same for `name` inside the open directory `dir`.
int open_regular_at(int dir, const char* name, int os_flags, mode_t mode, bool& not_regular);
// The text of the symbolic link `name` inside `dir` (AT_FDCWD: a path); empty
// with errno set on failure. `size_hint` is the link's size when known.
std::string read_link_at(int dir, const char* name, size_t size_hint = 0);
ssize_t sys_read(int fd, void* buffer, size_t length);
ssize_t sys_write(int fd, const void* buffer, size_t length);
// Loop until `length` bytes moved, end of file (read) or an error; returns the
// bytes moved, or -1 when an error came before any byte moved.
ssize_t sys_read_all(int fd, void* buffer, size_t length);
ssize_t sys_write_all(int fd, const void* buffer, size_t length);
int64_t sys_seek(int fd, int64_t offset, int whence);
int sys_truncate(int fd, int64_t size);
bool sys_prealloc(int fd, int64_t size);
int64_t sys_fsize(int fd);
int sys_close(int fd);

// Path conversion and mode-error hooks of strict_fopen.
using fopen_conv_t = const char* (*)(const char* path);
using fopen_error_t = void (*)(const char* mode);
const char* no_conv(const char* path);
[[noreturn]] void mode_error(const char* mode);

// fopen(3) with a validated mode: exactly one of r, w, a; at most one of b, t;
// an optional +; the mode is rebuilt as access, "+", then "b" (or "t").
// The stream is close-on-exec.
FILE* strict_fopen(const char* path, const char* mode, fopen_conv_t conv, fopen_error_t error);
bool sys_fopen(FILE*& stream, const char* path, const char* mode);

// Opens read-only with sequential-access advice; raises
// open_io_error_exception "unable to open file \"%s\" because of %s".
void open_for_read(int& holder, const char* path);
// The same for the regular file `name` inside the open directory `dir`,
// through open_regular_at (never a link, FIFO or device); `path` names it in
// the error.
void open_for_read_at(int& holder, int dir, const char* name, const char* path);

bool exists(const char* path);
std::string real_path(const runtime::lstr_t& text);
std::string real_dir(const runtime::lstr_t& path);
std::string absolute_path(const runtime::lstr_t& path, const runtime::lstr_t& base);
void keep_last_component(std::string& text);
bool is_delete_later(const runtime::lstr_t& name);

}  // namespace runtime::file
