#pragma once
// Bulk directory reading (getdirentries(2) on FreeBSD, getdents64(2) here).

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace runtime::platform {

// Fills `buffer` with directory records; bytes filled, 0 at the end, -1 with errno.
ssize_t get_dir_entries(int fd, char* buffer, size_t size);
// Calls `on_name` with the name of every record in a filled buffer.
void for_each_dir_record(const char* buffer, size_t filled, const std::function<void(const char*)>& on_name);

}  // namespace runtime::platform
