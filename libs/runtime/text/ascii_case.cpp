#include "runtime/text/ascii_case.hpp"

namespace runtime {

namespace {
inline int upper_of(const char* s, size_t i) { return ascii_upper_table[static_cast<unsigned char>(s[i])]; }
}  // namespace

int strnicmp(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const int x = upper_of(a, i);
        const int y = upper_of(b, i);
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
    return 0;
}

int stricmp(const char* a, const char* b) { return strnicmp(a, b, static_cast<size_t>(-1)); }

int memicmp(const void* a, const void* b, size_t n)
{
    const auto* x = static_cast<const char*>(a);
    const auto* y = static_cast<const char*>(b);
    for (size_t i = 0; i < n; ++i) {
        const int p = upper_of(x, i);
        const int q = upper_of(y, i);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return 0;
}

}  // namespace runtime
