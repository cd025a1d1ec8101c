#include "runtime/platform/dir_entries.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/system/retry_eintr.hpp"

namespace runtime::platform {

namespace {
struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};
}  // namespace

ssize_t get_dir_entries(int fd, char* buffer, size_t size)
{
    return static_cast<ssize_t>(retry_eintr([&] { return ::syscall(SYS_getdents64, fd, buffer, size); }));
}

void for_each_dir_record(const char* buffer, size_t filled, const std::function<void(const char*)>& on_name)
{
    size_t offset = 0;
    while (offset + offsetof(linux_dirent64, d_name) < filled) {
        const auto* record = reinterpret_cast<const linux_dirent64*>(buffer + offset);
        if (record->d_reclen == 0)
            break;
        on_name(record->d_name);
        offset += record->d_reclen;
    }
}

}  // namespace runtime::platform
