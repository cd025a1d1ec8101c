#include "runtime/text/string_utils.hpp"

#include <cstring>

namespace runtime {

void trim(std::string& s)
{
    size_t end = s.size();
    while (end > 0 && is_space(s[end - 1]))
        --end;
    size_t begin = 0;
    while (begin < end && is_space(s[begin]))
        ++begin;
    s.erase(end);
    s.erase(0, begin);
}

void free_string(std::string& s)
{
    s.resize(0);
    s.shrink_to_fit();
}

char* strlcpy(char* dst, const char* src, size_t size)
{
    if (size == 0)
        return dst;
    const size_t n = ::strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

}  // namespace runtime
