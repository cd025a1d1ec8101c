#include "runtime/process/inherited_fds.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/system/retry_eintr.hpp"

namespace runtime {

void close_inherited_fds()
{
    rlimit limit{};
    if (retry_eintr([&] { return ::getrlimit(RLIMIT_NOFILE, &limit); }) != 0)
        return;
    // The count is the low half of the 64-bit limit read as signed 32 bits,
    // so an unlimited limit reads as -1 and closes nothing.
    const auto count = static_cast<int32_t>(static_cast<uint32_t>(limit.rlim_cur));
    if (count <= 3)
        return;
    if (::close_range(3, static_cast<unsigned>(count - 1), 0) == 0)
        return;
    for (int fd = 3; fd < count; ++fd)
        ::close(fd);
}

void mark_cloexec_from(int first) noexcept
{
    if (::close_range(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    constexpr rlim_t cap = rlim_t(1) << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > cap)
        limit.rlim_cur = cap;
    for (rlim_t fd = rlim_t(first); fd < limit.rlim_cur; ++fd)
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

}  // namespace runtime
