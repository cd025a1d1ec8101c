#include "runtime/case_map.hpp"

#include <unicode/ustring.h>

namespace unicode::local {

std::string to_lower(const text_t& in)
{
    if (in.empty())
        return {};
    const std::u16string wide = from_native(in);
    std::u16string lowered(wide.size(), u'\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                                       reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()),
                                       "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lowered.resize(static_cast<size_t>(n));
            continue;
        }
        if (U_FAILURE(status))
            return std::string(in.ptr, in.len);
        lowered.resize(static_cast<size_t>(n));
        return to_native(lowered);
    }
}

}  // namespace unicode::local
