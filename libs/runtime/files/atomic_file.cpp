#include "runtime/files/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/system/retry_eintr.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/system/random_name.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/files/file_ops.hpp"
#include "runtime/files/file_sys.hpp"
#include "runtime/files/short_write.hpp"

using namespace exceptions_namespace;

namespace runtime::file {

namespace test_hooks {
void (*after_chunk_hook)(size_t written) = nullptr;
}

namespace {

constexpr size_t chunk = 1u << 20;
constexpr size_t temp_suffix_size = 8;
constexpr int name_tries = 16;

int open_temp(const std::string& target, mode_t mode, std::string& temp)
{
    for (int i = 0; i < name_tries; ++i) {
        temp = target + ".tmp-";
        runtime::random_name(temp, temp_suffix_size, temp_suffix_size);
        const int fd = retry_eintr([&] {
            return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        });
        if (fd != -1 || errno != EEXIST)
            return fd;
    }
    return -1;
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

atomic_file_t::atomic_file_t(const std::string& target, mode_t mode, bool create_dirs) : target_(target)
{
    fd_ = open_temp(target_, mode, temp_);
    if (fd_ == -1 && errno == ENOENT && create_dirs) {
        try {
            create_parent_dirs(target_.c_str());
        } catch (const exceptions::impl::exception::shell& e) {
            const char* text = e.what();
            io_error_exception::raise_because(e, "unable to open file \"%s\" because of %s", target_.c_str(),
                                              text && *text ? text : "Unknown error while create directory");
        }
        fd_ = open_temp(target_, mode, temp_);
    }
    if (fd_ == -1)
        io_error_exception::raise("unable to open file \"%s\" because of %s", target_.c_str(),
                                  errno_text(errno).c_str());
    // The final mode whatever the umask.
    retry_eintr([&] { return ::fchmod(fd_, mode); });
}

atomic_file_t::~atomic_file_t()
{
    errno_guard_t guard;
    if (fd_ != -1)
        ::close(fd_);
    if (!committed_ && !temp_.empty())
        ::unlink(temp_.c_str());
}

void atomic_file_t::write(const void* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const size_t part = length - done < chunk ? length - done : chunk;
        errno = 0;
        const ssize_t n = sys_write_all(fd_, static_cast<const char*>(data) + done, part);
        if (n < 0)
            io_error_exception::raise("unable to write into file \"%s\" because of %s", target_.c_str(),
                                      errno_text(errno).c_str());
        if (static_cast<size_t>(n) < part)
            io_error_exception::raise("short data has been written into file \"%s\" because of %s", target_.c_str(),
                                      errno_text(short_write_errno()).c_str());
        done += part;
        if (test_hooks::after_chunk_hook)
            test_hooks::after_chunk_hook(done);
    }
}

void atomic_file_t::commit()
{
    if (retry_eintr([&] { return ::fsync(fd_); }) == -1)
        io_error_exception::raise("unable to synchronize file \"%s\" because of %s", target_.c_str(),
                                  errno_text(errno).c_str());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) == -1 && errno != EINTR)
        io_error_exception::raise("unable to write into file \"%s\" because of %s", target_.c_str(),
                                  errno_text(errno).c_str());
    if (retry_eintr([&] { return ::rename(temp_.c_str(), target_.c_str()); }) == -1)
        io_error_exception::raise("unable to rename \"%s\" to \"%s\" because of %s", temp_.c_str(), target_.c_str(),
                                  errno_text(errno).c_str());
    committed_ = true;
    const std::string dir = directory_of(target_);
    const int dfd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd == -1)
        io_error_exception::raise("unable to synchronize directory \"%s\" because of %s", dir.c_str(),
                                  errno_text(errno).c_str());
    fd_closer_t closer(dfd);
    if (retry_eintr([&] { return ::fsync(dfd); }) == -1 && errno != EINVAL)
        io_error_exception::raise("unable to synchronize directory \"%s\" because of %s", dir.c_str(),
                                  errno_text(errno).c_str());
}

bool is_temp_name(const std::string& name, const std::string& target_name)
{
    static const std::string mark = ".tmp-";
    return name.size() == target_name.size() + mark.size() + temp_suffix_size &&
           name.compare(0, target_name.size(), target_name) == 0 &&
           name.compare(target_name.size(), mark.size(), mark) == 0;
}

std::vector<std::string> remove_leftovers(const std::string& target)
{
    std::vector<std::string> removed;
    const std::string dir = directory_of(target);
    const size_t slash = target.rfind('/');
    const std::string target_name = slash == std::string::npos ? target : target.substr(slash + 1);
    const int dfd = retry_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (dfd == -1)
        return removed;
    DIR* listing = ::fdopendir(dfd);
    if (!listing) {
        ::close(dfd);
        return removed;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat st {};
        if (!is_temp_name(name, target_name) || ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(dfd, name.c_str(), 0) == 0)
            removed.push_back(dir + "/" + name);
    }
    ::closedir(listing);
    return removed;
}

void write_atomic(const std::string& target, const runtime::lstr_t& data, mode_t mode, bool create_dirs)
{
    atomic_file_t file(target, mode, create_dirs);
    file.write(data.ptr, data.size());
    file.commit();
}

}  // namespace runtime::file
