#include "runtime/detail/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/exceptions.hpp"
#include "runtime/format.hpp"

using namespace exceptions_namespace;

namespace runtime::detail {
namespace {

int open_retry(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void close_quietly(int fd)
{
    if (fd >= 0)
        ::close(fd);  // never repeated: the descriptor is gone even on EINTR
}

// Reads up to `length` bytes, repeating on EINTR and short reads; returns the
// count read, less than `length` only at end of file.
size_t read_full(int fd, char* data, size_t length, const char* path)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            read_io_error_exception::raise("unable to read file \"%s\" because of %s", path, errno_text(e).c_str());
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

int open_for_reading(const char* path)
{
    const int fd = open_retry(path, O_RDONLY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT)
            noent_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(e).c_str());
        open_io_error_exception::raise("unable to open file \"%s\" because of %s", path, errno_text(e).c_str());
    }
    return fd;
}

struct fd_guard_t {
    int fd;
    ~fd_guard_t() { close_quietly(fd); }
};

void fsync_retry(int fd, const char* path)
{
    while (::fsync(fd) != 0) {
        if (errno == EINTR)
            continue;
        const int e = errno;
        write_io_error_exception::raise("unable to flush file \"%s\" because of %s", path, errno_text(e).c_str());
    }
}

}  // namespace

std::string errno_text(int e)
{
    char buffer[256];
    const char* text = strerror_r(e, buffer, sizeof buffer);
    return runtime::format("%s (errno=%d)", text, e);
}

bool regular_file_size(const char* path, uint64_t& size)
{
    struct stat st{};
    if (::stat(path, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

void read_blocks(const char* path, const std::function<void(const char*, size_t)>& each)
{
    fd_guard_t file{open_for_reading(path)};
    std::vector<char> block(file_block_size);
    for (;;) {
        const size_t n = read_full(file.fd, block.data(), block.size(), path);
        if (n == 0)
            break;
        each(block.data(), n);
        if (n < block.size())
            break;
    }
}

void read_file(const char* path, std::string& out)
{
    read_blocks(path, [&](const char* data, size_t length) { out.append(data, length); });
}

atomic_file_t::atomic_file_t(const char* destination, mode_t mode) : destination_(destination)
{
    std::string pattern = destination_ + ".XXXXXX";
    int fd;
    do
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int e = errno;
        creat_io_error_exception::raise("unable to create file \"%s\" because of %s", destination, errno_text(e).c_str());
    }
    fd_ = fd;
    temporary_ = pattern;
    if (::fchmod(fd_, mode) != 0) {
        const int e = errno;
        creat_io_error_exception::raise("unable to create file \"%s\" because of %s", destination, errno_text(e).c_str());
    }
}

atomic_file_t::~atomic_file_t()
{
    close_quietly(fd_);
    if (!temporary_.empty())
        ::unlink(temporary_.c_str());
}

void atomic_file_t::prealloc(uint64_t size)
{
    if (size > 0)
        (void)::posix_fallocate(fd_, 0, static_cast<off_t>(size));
}

void atomic_file_t::write(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd_, p, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            write_io_error_exception::raise("unable to write file \"%s\" because of %s", destination_.c_str(),
                                            errno_text(e).c_str());
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
}

void atomic_file_t::commit()
{
    fsync_retry(fd_, destination_.c_str());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
        const int e = errno;
        close_io_error_exception::raise("unable to close file \"%s\" because of %s", destination_.c_str(),
                                        errno_text(e).c_str());
    }
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const int e = errno;
        write_io_error_exception::raise("unable to replace file \"%s\" because of %s", destination_.c_str(),
                                        errno_text(e).c_str());
    }
    temporary_.clear();
    const size_t slash = destination_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : destination_.substr(0, slash + 1);
    fd_guard_t dir{open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY)};
    if (dir.fd >= 0)
        (void)::fsync(dir.fd);
}

void write_file(const char* path, const std::string& data)
{
    atomic_file_t file(path, 0644);
    file.write(data.data(), data.size());
    file.commit();
}

}  // namespace runtime::detail
