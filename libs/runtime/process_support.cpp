#include "runtime/process_support.hpp"

#include <cerrno>
#include <csignal>
#include <memory>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace runtime {

void current_dir(std::string& out)
{
    auto buffer = std::make_unique<char[]>(65536);
    if (::getcwd(buffer.get(), 65536))
        out = buffer.get();
    else
        out = ".";
    if (out.empty() || out.back() != '/')
        out.push_back('/');
}

void close_inherited_fds()
{
    struct rlimit rl {};
    int rc;
    do
        rc = ::getrlimit(RLIMIT_NOFILE, &rl);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return;
    const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(rl.rlim_cur));
    if (limit <= 3)
        return;
    // One call whatever the limit (a container's can be a million).
    if (::syscall(SYS_close_range, 3U, static_cast<unsigned>(limit - 1), 0U) == 0)
        return;
    for (int fd = 3; fd < limit; ++fd)
        ::close(fd);
}

namespace process {

std::atomic<int32_t> sync_children{0};

void sync_children_enter() { sync_children.fetch_add(1); }

void sync_children_leave()
{
    if (sync_children.fetch_sub(1) == 1)
        ::kill(::getpid(), SIGCHLD);
}

bool no_sync_children() { return sync_children.load() == 0; }

}  // namespace process
}  // namespace runtime
