#pragma once
// Strict unsigned decimal text (digits only, nothing else) below a limit.

#include <cstdint>
#include <string_view>

namespace runtime::detail {

inline bool parse_decimal(std::string_view s, uint64_t limit, uint64_t& value)
{
    if (s.empty())
        return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v >= limit)
            return false;
    }
    value = v;
    return true;
}

}  // namespace runtime::detail
