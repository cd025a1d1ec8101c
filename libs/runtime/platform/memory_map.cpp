#include "runtime/platform/memory_map.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace runtime::platform {

namespace {

bool is_header(const char* line, map_entry_t& e)
{
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {}, dev[32] = {};
    int consumed = 0;
    if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu %n", &start, &end, perms, &offset, dev, &inode, &consumed) < 6)
        return false;
    e = {};
    e.start = start;
    e.end = end;
    e.readable = perms[0] == 'r';
    e.writable = perms[1] == 'w';
    e.executable = perms[2] == 'x';
    e.copy_on_write = perms[3] == 'p' && e.writable;
    std::string path = line + consumed;
    while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
        path.pop_back();
    e.path = path;
    e.grows_down = path == "[stack]";
    if (inode != 0)
        e.kind = path.rfind("/dev/", 0) == 0 ? map_kind_t::device : map_kind_t::vnode;
    else
        e.kind = map_kind_t::deflt;
    return true;
}

}  // namespace

std::vector<map_entry_t> read_memory_map()
{
    std::vector<map_entry_t> entries;
    FILE* f = std::fopen("/proc/self/smaps", "re");
    if (!f)
        return entries;
    const uint64_t page_kb = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
    char line[4096];
    map_entry_t current;
    bool open = false;
    while (std::fgets(line, sizeof line, f)) {
        map_entry_t next;
        if (is_header(line, next)) {
            if (open)
                entries.push_back(current);
            current = next;
            open = true;
            continue;
        }
        unsigned long long kb = 0;
        char key[64] = {};
        if (!open || std::sscanf(line, "%63[^:]: %llu kB", key, &kb) != 2)
            continue;
        if (std::strcmp(key, "Rss") == 0)
            current.resident_pages = kb / page_kb;
        else if (std::strcmp(key, "Private_Clean") == 0 || std::strcmp(key, "Private_Dirty") == 0)
            current.private_resident_pages += kb / page_kb;
        else if (std::strcmp(key, "AnonHugePages") == 0 && kb > 0)
            current.super_page = true;
    }
    if (open)
        entries.push_back(current);
    std::fclose(f);
    return entries;
}

const char* map_kind_text(map_kind_t kind)
{
    static const char* const texts[] = {"--", "df", "vn", "sw", "dv", "ph", "dd", "sg"};
    const auto i = static_cast<unsigned>(kind);
    return i < sizeof texts / sizeof texts[0] ? texts[i] : "??";
}

}  // namespace runtime::platform
