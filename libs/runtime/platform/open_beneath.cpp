#include "runtime/platform/open_beneath.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime::platform {

namespace {

std::atomic<bool> walk_only{false};

int retry(const auto& call)
{
    int r;
    do
        r = call();
    while (r == -1 && errno == EINTR);
    return r;
}

int walk(int dir, const char* relative, int flags, mode_t mode)
{
    const std::string path(relative);
    if (path.empty())
        return retry([&] { return ::openat(dir, ".", flags | O_CLOEXEC, mode); });
    int current = dir;
    size_t at = 0;
    for (;;) {
        const size_t slash = path.find('/', at);
        const std::string name = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        const bool last = slash == std::string::npos;
        if (name == "..") {
            if (current != dir)
                ::close(current);
            errno = EXDEV;
            return -1;
        }
        const int next = retry([&] {
            return last ? ::openat(current, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        });
        const int saved = errno;
        if (current != dir)
            ::close(current);
        errno = saved;
        if (next == -1 || last)
            return next;
        current = next;
        at = slash + 1;
    }
}

}  // namespace

void set_open_beneath_walk(bool on) { walk_only = on; }

int open_beneath(int dir, const char* relative, int flags, mode_t mode)
{
    if (!walk_only) {
        struct open_how how {};
        how.flags = uint64_t(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* path = *relative ? relative : ".";
        const int fd = retry([&] { return int(::syscall(SYS_openat2, dir, path, &how, sizeof how)); });
        if (fd != -1 || errno != ENOSYS)
            return fd;
    }
    return walk(dir, relative, flags, mode);
}

}  // namespace runtime::platform
