#pragma once
// The process's memory map (Linux: /proc/self/smaps), in the terms of the
// memory-map report. Figures Linux does not keep (reference and shadow
// counts, needs-copy) are zero or false.

#include <cstdint>
#include <string>
#include <vector>

namespace runtime::platform {

enum class map_kind_t { none = 0, deflt = 1, vnode = 2, swap = 3, device = 4, physical = 5, dead = 6, sg = 7 };

struct map_entry_t {
    uint64_t start = 0, end = 0;
    bool readable = false, writable = false, executable = false;
    uint64_t resident_pages = 0, private_resident_pages = 0, ref_count = 0, shadow_count = 0;
    bool copy_on_write = false, needs_copy = false, super_page = false, grows_up = false, grows_down = false;
    map_kind_t kind = map_kind_t::none;
    std::string path;
};

std::vector<map_entry_t> read_memory_map();

// "--", "df", "vn", "sw", "dv", "ph", "dd", "sg"; "??" for any other value.
const char* map_kind_text(map_kind_t kind);

}  // namespace runtime::platform
