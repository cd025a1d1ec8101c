#pragma once
// runtime::lstr_t: the runtime's non-owning string view (length, then pointer).
// The bytes need not be NUL-terminated and must outlive the view.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace runtime {

inline size_t safe_strlen(const char* s) { return s ? std::strlen(s) : 0; }

struct lstr_t {
    uint32_t len = 0;
    const char* ptr = nullptr;

    constexpr lstr_t() = default;
    lstr_t(const char* s) : len(static_cast<uint32_t>(safe_strlen(s))), ptr(s) {}
    constexpr lstr_t(const char* p, size_t n) : len(static_cast<uint32_t>(n)), ptr(p) {}
    lstr_t(const std::string& s) : len(static_cast<uint32_t>(s.size())), ptr(s.data()) {}

    bool empty() const { return len == 0; }
    size_t size() const { return len; }
    const char* begin() const { return ptr; }
    const char* end() const { return ptr + len; }
    std::string to_string() const { return len ? std::string(ptr, len) : std::string(); }
    std::string_view view() const { return len ? std::string_view(ptr, len) : std::string_view(); }

    // The view read as a number of type T by the number parsers of numbers.hpp
    // (radix unused for floating types); raises number_format_exception.
    // Instantiated for the standard integer and floating types.
    template <typename T>
    T to_number(unsigned radix = 10) const;
};

}  // namespace runtime
