#include "runtime/platform/system_memory.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

namespace runtime::platform {

namespace {

// "Key: value kB" lines of /proc/meminfo, in kB.
std::map<std::string, uint64_t> meminfo()
{
    std::map<std::string, uint64_t> out;
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return out;
    char key[64];
    unsigned long long value;
    while (std::fscanf(f, "%63[^:]: %llu%*[^\n]\n", key, &value) == 2)
        out[key] = value;
    std::fclose(f);
    return out;
}

}  // namespace

bool read_page_size(uint32_t& out)
{
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0)
        return false;
    out = static_cast<uint32_t>(size);
    return true;
}

bool read_vm_totals(vm_totals_t& out, uint32_t page_size)
{
    const auto info = meminfo();
    auto pages = [&](const char* key) -> int32_t {
        auto it = info.find(key);
        if (it == info.end() || page_size == 0)
            return 0;
        const uint64_t n = it->second * 1024 / page_size;
        return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
    };
    if (info.find("MemTotal") == info.end())
        return false;
    out = vm_totals_t{};
    const int32_t available = info.count("MemAvailable") ? pages("MemAvailable") : pages("MemFree");
    out.t_rm = pages("MemTotal") - available;
    out.t_free = pages("MemFree");
    out.t_arm = pages("Active");
    out.t_rmshr = pages("Shmem");
    out.t_vm = pages("Committed_AS");
    return true;
}

bool read_boot_time(int64_t& seconds)
{
    std::FILE* f = std::fopen("/proc/stat", "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
        long long value;
        if (std::sscanf(line, "btime %lld", &value) == 1) {
            seconds = value;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

}  // namespace runtime::platform
