// INTERIM: see file_io.hpp.
#include "runtime/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "runtime/exceptions.hpp"

using exceptions_namespace::io_error_exception;

namespace runtime::file_io {
namespace {

void create_dirs(const std::string& path, mode_t mode)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
            io_error_exception::raise("unable to create directory <%s> because of %s", dir.c_str(),
                                      std::strerror(errno));
    }
}

void write_all(int fd, const char* p, size_t n, const char* path)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            io_error_exception::raise("unable to write into file \"%s\" because of %s", path, std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

void write_whole(const runtime::lstr_t& path_view, const runtime::lstr_t& data, unsigned flags)
{
    std::string target = path_view.to_string();
    const char* path = target.c_str();
    if (flags & whole_create_dirs)
        create_dirs(target, (flags & whole_private) ? 0700 : 0755);
    mode_t mode = (flags & whole_private) ? 0600 : 0644;
    std::string tmp = target + ".tmpXXXXXX";
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = target + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(attempt);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        io_error_exception::raise("unable to open file \"%s\" because of %s", path, std::strerror(errno));
    try {
        ::fchmod(fd, mode);
        if (flags & whole_compressed) {
            gzFile gz = gzdopen(::dup(fd), "wb");
            if (!gz)
                io_error_exception::raise("unable to open file \"%s\" because of %s", path, "gzdopen failed");
            bool ok = data.len == 0 || gzwrite(gz, data.ptr, data.len) == static_cast<int>(data.len);
            ok = gzclose(gz) == Z_OK && ok;
            if (!ok)
                io_error_exception::raise("unable to write into file \"%s\" because of %s", path, "gzip failed");
        } else {
            write_all(fd, data.ptr, data.len, path);
        }
        if (::fsync(fd) != 0)
            io_error_exception::raise("unable to synchronize file \"%s\" because of %s", path, std::strerror(errno));
        ::close(fd);
        fd = -1;
        if (::rename(tmp.c_str(), path) != 0)
            io_error_exception::raise("unable to rename \"%s\" to \"%s\" because of %s", tmp.c_str(), path,
                                      std::strerror(errno));
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    std::string dir = target.substr(0, target.rfind('/') == std::string::npos ? 0 : target.rfind('/'));
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void read_whole(const runtime::lstr_t& path_view, std::string& out, bool compressed)
{
    std::string name = path_view.to_string();
    const char* path = name.c_str();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        io_error_exception::raise("unable to open file \"%s\" because of %s", path, std::strerror(errno));
    char buf[4096];
    if (compressed) {
        gzFile gz = gzdopen(fd, "rb");
        if (!gz) {
            ::close(fd);
            io_error_exception::raise("unable to open file \"%s\" because of %s", path, "gzdopen failed");
        }
        int n;
        while ((n = gzread(gz, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        gzclose(gz);
        if (n < 0)
            io_error_exception::raise("unable to read data from file \"%s\"", path);
        return;
    }
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            io_error_exception::raise("unable to read file \"%s\" because of %s", path, std::strerror(e));
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace runtime::file_io
