#include "runtime/platform/listen_backlog.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace runtime::platform {

namespace {

int read_somaxconn()
{
    std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re");
    if (!f)
        return SOMAXCONN;
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    const char* end = text + std::strcspn(text, "\n");
    int value = 0;
    const auto parsed = std::from_chars(text, end, value);
    if (!read || parsed.ec != std::errc() || parsed.ptr != end || value <= 0)
        return SOMAXCONN;
    return value;
}

}  // namespace

int largest_listen_backlog()
{
    static const int backlog = read_somaxconn();
    return backlog;
}

}  // namespace runtime::platform
