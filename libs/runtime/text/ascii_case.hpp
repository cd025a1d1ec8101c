#pragma once
// ASCII case tables and case-insensitive comparison of byte strings.
// Only the 26 ASCII letters change case; bytes 128..255 map to themselves
// whatever the process charset, so results never depend on the locale.

#include <array>
#include <cstddef>
#include <cstdint>

namespace runtime {

namespace detail {
constexpr std::array<unsigned char, 256> make_case_table(bool upper)
{
    std::array<unsigned char, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        if (upper && c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        else if (!upper && c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        t[i] = static_cast<unsigned char>(c);
    }
    return t;
}
}  // namespace detail

inline constexpr std::array<unsigned char, 256> ascii_upper_table = detail::make_case_table(true);
inline constexpr std::array<unsigned char, 256> ascii_lower_table = detail::make_case_table(false);

constexpr char ascii_toupper(char c) { return static_cast<char>(ascii_upper_table[static_cast<unsigned char>(c)]); }
constexpr char ascii_tolower(char c) { return static_cast<char>(ascii_lower_table[static_cast<unsigned char>(c)]); }

// -1, 0 or 1 comparing upper-table images; a string that ends first is less.
int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);
// Exactly n bytes through the upper table: 0 when equal, else -1 or 1.
int memicmp(const void* a, const void* b, size_t n);

}  // namespace runtime
