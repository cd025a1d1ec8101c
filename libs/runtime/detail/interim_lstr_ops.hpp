#pragma once
// Interim string-view operations, until runtime::lstr_t carries its own
// (trim, cut, iequals, istarts_with, byte-wise ordering).

#include <cstring>

#include "runtime/lstr.hpp"

namespace runtime::detail {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool in_set(char c, const lstr_t& set) { return set.len && std::memchr(set.ptr, c, set.len) != nullptr; }

inline lstr_t trim(lstr_t s, const lstr_t& set)
{
    while (s.len && in_set(s.ptr[0], set)) {
        ++s.ptr;
        --s.len;
    }
    while (s.len && in_set(s.ptr[s.len - 1], set))
        --s.len;
    return s;
}

inline bool iequals(const lstr_t& a, const lstr_t& b)
{
    if (a.len != b.len)
        return false;
    for (uint32_t i = 0; i < a.len; ++i)
        if (ascii_lower(a.ptr[i]) != ascii_lower(b.ptr[i]))
            return false;
    return true;
}

inline bool istarts_with(const lstr_t& s, const lstr_t& prefix)
{
    return s.len >= prefix.len && iequals(lstr_t(s.ptr, prefix.len), prefix);
}

// Bytes before the first `d`; `s` continues after it. Without `d`: the whole
// view, `s` left empty.
inline lstr_t cut(lstr_t& s, const lstr_t& d)
{
    if (d.len == 0 || s.len < d.len) {
        lstr_t all = s;
        s = lstr_t(s.ptr ? s.ptr + s.len : nullptr, 0);
        return all;
    }
    for (uint32_t i = 0; i + d.len <= s.len; ++i) {
        if (std::memcmp(s.ptr + i, d.ptr, d.len) == 0) {
            lstr_t head(s.ptr, i);
            s = lstr_t(s.ptr + i + d.len, s.len - i - d.len);
            return head;
        }
    }
    lstr_t all = s;
    s = lstr_t(s.ptr + s.len, 0);
    return all;
}

inline lstr_t cut(lstr_t& s, char d) { return cut(s, lstr_t(&d, 1)); }

// Byte-wise order, shorter first on an equal prefix.
struct lstr_less {
    bool operator()(const lstr_t& a, const lstr_t& b) const { return a.view() < b.view(); }
};

}  // namespace runtime::detail
