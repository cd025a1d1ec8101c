#include "runtime/text/string_utils.hpp"

#include <cstring>

namespace runtime {

void trim(std::string& s)
{
    const lstr_t kept = lstr_t(s).trim();
    const size_t begin = static_cast<size_t>(kept.ptr - s.data());
    s.erase(begin + kept.len);
    s.erase(0, begin);
}

std::string trimmed(std::string s)
{
    trim(s);
    return s;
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
