// Interim environment-switch readers (see env.hpp).
#include "runtime/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace runtime::env {

bool defined(const char* name) { return name && std::getenv(name) != nullptr; }

uint64_t value(const char* name, uint64_t fallback, uint64_t min, uint64_t max)
{
    uint64_t candidate = fallback;
    if (const char* text = name ? std::getenv(name) : nullptr) {
        std::string digits(text);
        uint64_t multiplier = 1;
        const size_t stray = digits.find_first_not_of("0123456789");
        if (stray != std::string::npos && stray + 1 == digits.size()) {
            switch (digits[stray]) {
            case 'K': case 'k': multiplier = 1024; digits.pop_back(); break;
            case 'M': case 'm': multiplier = 1048576; digits.pop_back(); break;
            case 'G': case 'g': multiplier = 1073741824; digits.pop_back(); break;
            default: break;
            }
        }
        const char* p = digits.c_str();
        if (*p == '+')
            ++p;
        char* end = nullptr;
        errno = 0;
        const unsigned long long parsed = *p && *p != '-' ? std::strtoull(p, &end, 0) : 0;
        if (*p && *p != '-' && end && *end == '\0' && errno == 0)
            candidate = static_cast<uint64_t>(parsed) * multiplier;
    }
    if (min != 0 && candidate <= min)
        return min;
    return candidate < max ? candidate : max;
}

}  // namespace runtime::env
