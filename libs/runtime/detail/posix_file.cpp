#include "runtime/detail/posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/exceptions.hpp"
#include "runtime/errno_text.hpp"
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

}  // namespace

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

}  // namespace runtime::detail
