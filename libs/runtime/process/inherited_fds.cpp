#include "runtime/process/inherited_fds.hpp"

#include <cerrno>
#include <cstdint>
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

}  // namespace runtime
