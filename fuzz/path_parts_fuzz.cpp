// Path parsing and normalisation: no ".." component survives normalize, a
// normalised name joined below a root stays under it, and parsing is stable.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/files/path_parts.hpp"

namespace {

bool has_dotdot_component(const std::string& s)
{
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find('/', start);
        if (end == std::string::npos)
            end = s.size();
        if (s.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string normalized = input;
    if (runtime::path::normalize(normalized)) {
        if (normalized.empty() || normalized[0] != '/' || has_dotdot_component(normalized))
            std::abort();
        // A remote name placed below a root stays below it.
        const runtime::path::parts_t root(runtime::lstr_t("/srv/root"));
        const runtime::path::parts_t placed(false, runtime::lstr_t(root.full()), runtime::lstr_t(normalized));
        if (!placed.is_under(root) || placed.is_relative())
            std::abort();
    }

    const runtime::path::parts_t parts{runtime::lstr_t(input)};
    if (!parts.is_relative() && has_dotdot_component(parts.full()))
        std::abort();
    const runtime::path::parts_t again{runtime::lstr_t(parts.full())};
    if (again.full() != parts.full())
        std::abort();

    std::string stripped = input;
    runtime::path::strip_dots(stripped);
    return 0;
}
