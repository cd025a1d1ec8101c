#include "runtime/files/file_sys.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "runtime/system/retry_eintr.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/path_parts.hpp"
#include "runtime/platform/pseudo_file_system.hpp"

using namespace exceptions_namespace;

namespace runtime {

char* if_memreader_t::extend(size_t)
{
    runtime::pure_virtual_called("char* runtime::if_memreader_t::extend(size_t)");
}

char* str_memreader_t::extend(size_t n)
{
    const size_t old = target_->size();
    target_->resize(old + n);
    return target_->data() + old;
}

}  // namespace runtime

namespace runtime::file {

namespace {

using fadvise_t = int (*)(int, off_t, off_t, int);

// Looked up once by the start-up; the advice is skipped when the library lacks it.
fadvise_t fadvise_hook = nullptr;

}  // namespace

void lookup_fadvise() { fadvise_hook = reinterpret_cast<fadvise_t>(dlsym(RTLD_NEXT, "posix_fadvise")); }

void fd_closer_t::reset(int fd)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

fd_guard_t::~fd_guard_t()
{
    if (holder_ != replacement_) {
        if (holder_ != -1)
            ::close(holder_);
        holder_ = replacement_;
    }
}

bool sys_open(int& fd, const char* path, oflags_t flags, mode_t mode)
{
    const unsigned access = flags & (of_read_write | of_read | of_write);
    const bool one_access = access == of_read_write || access == of_read || access == of_write;
    if (!one_access || ((flags & of_exclusive) && !(flags & of_create)) ||
        (flags & ~oflags_t(of_create | of_truncate | of_read_write | of_read | of_write | of_exclusive)))
        open_io_error_exception::raise("invalid open flags 0x%04x", flags);
    int system = O_CLOEXEC;
    system |= access == of_read_write ? O_RDWR : access == of_read ? O_RDONLY : O_WRONLY;
    if (flags & of_create)
        system |= O_CREAT;
    if (flags & of_truncate)
        system |= O_TRUNC;
    if (flags & of_exclusive)
        system |= O_EXCL;
    fd = retry_eintr([&] { return ::open(path, system, mode); });
    return fd != -1;
}

int open_regular(const char* path, int os_flags, mode_t mode, bool& not_regular)
{
    return open_regular_at(AT_FDCWD, path, os_flags, mode, not_regular);
}

int open_regular_at(int dir, const char* name, int os_flags, mode_t mode, bool& not_regular)
{
    not_regular = false;
    const int fd =
        retry_eintr([&] { return ::openat(dir, name, os_flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode); });
    struct stat st {};
    if (fd == -1) {
        // A FIFO without a reader (or a socket) refuses a non-blocking
        // writer with ENXIO before anything can be checked.
        if (errno == ENXIO && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            not_regular = true;
            errno = EINVAL;
        }
        return -1;
    }
    if (retry_eintr([&] { return ::fstat(fd, &st); }) != 0 || !S_ISREG(st.st_mode)) {
        const int e = errno;
        ::close(fd);
        not_regular = S_ISREG(st.st_mode) == 0 && st.st_mode != 0;
        errno = not_regular ? EINVAL : e;
        return -1;
    }
    if (const int pseudo = platform::on_pseudo_file_system(fd); pseudo != 0) {
        const int e = errno;
        ::close(fd);
        not_regular = pseudo == 1;
        errno = not_regular ? EINVAL : e;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

std::string read_link_at(int dir, const char* name, size_t size_hint)
{
    std::vector<char> buffer((size_hint > 0 ? size_hint : 255) + 1);
    for (;;) {
        const ssize_t n = retry_eintr([&] { return ::readlinkat(dir, name, buffer.data(), buffer.size()); });
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(n));
        buffer.resize(buffer.size() * 2);
    }
}

ssize_t sys_read(int fd, void* buffer, size_t length)
{
    return retry_eintr([&] { return ::read(fd, buffer, length); });
}

ssize_t sys_write(int fd, const void* buffer, size_t length)
{
    return retry_eintr([&] { return ::write(fd, buffer, length); });
}

namespace {
// Moves bytes until `length` are done, a call returns 0 or an error.
template <typename Buffer, typename Step>
ssize_t transfer_all(Buffer buffer, size_t length, Step step)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = step(buffer + done, length - done);
        if (n < 0)
            return done ? static_cast<ssize_t>(done) : -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}
}  // namespace

ssize_t sys_read_all(int fd, void* buffer, size_t length)
{
    return transfer_all(static_cast<char*>(buffer), length, [fd](char* p, size_t n) { return sys_read(fd, p, n); });
}

ssize_t sys_write_all(int fd, const void* buffer, size_t length)
{
    return transfer_all(static_cast<const char*>(buffer), length,
                        [fd](const char* p, size_t n) { return sys_write(fd, p, n); });
}

int64_t sys_seek(int fd, int64_t offset, int whence)
{
    return retry_eintr([&] { return static_cast<int64_t>(::lseek(fd, static_cast<off_t>(offset), whence)); });
}

int sys_truncate(int fd, int64_t size)
{
    return retry_eintr([&] { return ::ftruncate(fd, static_cast<off_t>(size)); });
}

bool sys_prealloc(int fd, int64_t size) { return sys_truncate(fd, size) == 0; }

int64_t sys_fsize(int fd)
{
    struct stat st {};
    if (retry_eintr([&] { return ::fstat(fd, &st); }) == -1)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int sys_close(int fd) { return ::close(fd); }

const char* no_conv(const char* path) { return path; }

void mode_error(const char* mode) { open_io_error_exception::raise("invalid open mode \"%s\"", mode); }

FILE* strict_fopen(const char* path, const char* mode, fopen_conv_t conv, fopen_error_t error)
{
    char access = 0, type = 0;
    int accesses = 0, types = 0;
    bool update = false;
    for (const char* p = mode; p && *p; ++p) {
        switch (*p) {
        case 'r': case 'w': case 'a': access = *p, ++accesses; break;
        case 'b': case 't': type = *p, ++types; break;
        case '+': update = true; break;
        default: break;
        }
    }
    if (accesses != 1 || types > 1) {
        error(mode ? mode : "");
        return nullptr;
    }
    char rebuilt[6] = {access, 0, 0, 0, 0, 0};
    size_t n = 1;
    if (update)
        rebuilt[n++] = '+';
    if (type)
        rebuilt[n++] = type;
    rebuilt[n++] = 'e';  // close-on-exec
    const char* native = conv(path);
    return retry_eintr([&] { return std::fopen(native, rebuilt); });
}

bool sys_fopen(FILE*& stream, const char* path, const char* mode)
{
    stream = strict_fopen(path, mode, no_conv, mode_error);
    return stream != nullptr;
}

namespace {
// Hands an open source to `holder` with sequential-access advice, or raises.
void take_for_read(int& holder, int fd, const char* path)
{
    if (fd == -1)
        open_io_error_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(errno).c_str());
    if (fadvise_hook) {
        errno_guard_t guard;
        fadvise_hook(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    holder = fd;
}
}  // namespace

void open_for_read(int& holder, const char* path)
{
    take_for_read(holder, retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }), path);
}

void open_for_read_at(int& holder, int dir, const char* name, const char* path)
{
    bool not_regular = false;
    take_for_read(holder, open_regular_at(dir, name, O_RDONLY, 0, not_regular), path);
}

bool exists(const char* path)
{
    return retry_eintr([&] { return ::access(path, F_OK); }) == 0;
}

namespace {
void squeeze(std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    text.swap(out);
}
}  // namespace

std::string real_path(const runtime::lstr_t& text)
{
    const std::string input = text.to_string();
    std::string result;
    if (char* resolved = ::realpath(input.c_str(), nullptr)) {
        result = resolved;
        std::free(resolved);
    } else {
        result = runtime::path::parts_t(false, text).u_full().native();
    }
    squeeze(result);
    return result;
}

std::string real_dir(const runtime::lstr_t& path)
{
    const std::string text = path.to_string();
    const size_t slash = text.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string("./") : text.substr(0, slash + 1);
    return real_path(runtime::lstr_t(dir));
}

std::string absolute_path(const runtime::lstr_t& path, const runtime::lstr_t& base)
{
    const runtime::path::parts_t alone(false, path);
    std::string full = alone.is_relative() ? runtime::path::parts_t(false, base, path).u_full().native()
                                           : alone.u_full().native();
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    return full;
}

void keep_last_component(std::string& text)
{
    const size_t slash = text.rfind('/');
    if (slash != std::string::npos)
        text.erase(0, slash + 1);
}

bool is_delete_later(const runtime::lstr_t& name) { return name.view().find(".delete-later-") != std::string_view::npos; }

}  // namespace runtime::file
