#pragma once
// runtime::lstr_t: the runtime's non-owning string view (length, then pointer).
// The bytes need not be NUL-terminated, may hold NUL, and must outlive the view.
// "cut" operations shorten the view they are called on and return the removed
// part; the text itself is never written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/text/ascii_case.hpp"
#include "runtime/errors/errno_guard.hpp"

namespace runtime {

inline size_t safe_strlen(const char* s) { return s ? std::strlen(s) : 0; }

struct lstr_t {
    static constexpr size_t npos = static_cast<size_t>(-1);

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
    char operator[](size_t i) const { return ptr[i]; }
    std::string to_string() const { return len ? std::string(ptr, len) : std::string(); }
    std::string_view view() const { return len ? std::string_view(ptr, len) : std::string_view(); }
    std::string upper() const;
    std::string lower() const;
    // The caller guarantees len > 0.
    void pop_front() { ++ptr; --len; }

    // Cutting. Without the delimiter, strict leaves the view unchanged and
    // returns an empty view; non-strict returns the whole view and empties it.
    lstr_t cut(char d, bool strict = false);
    lstr_t cut(const lstr_t& d, bool strict = false);
    lstr_t icut(const lstr_t& d, bool strict = false);
    lstr_t rcut(char d, bool strict = false);
    lstr_t rcut(const lstr_t& d, bool strict = false);
    lstr_t ircut(const lstr_t& d, bool strict = false);
    lstr_t cut_front(size_t n);
    lstr_t cut_back(size_t n);
    // The token before the first byte of `set`; drops it and the run of set
    // bytes after it. Strict, with nothing after the token: the view becomes
    // the token and an empty view is returned.
    lstr_t next_token(const lstr_t& set, bool strict = false);
    lstr_t rnext_token(const lstr_t& set, bool strict = false);
    lstr_t next_line(bool strict = false);

    void skip(char c);
    void rskip(char c);
    void skip_any(const lstr_t& set);
    void rskip_any(const lstr_t& set);
    void skip_fields(unsigned n, char d);
    // The view without the leading and trailing bytes of `set`; without a
    // set, of consts::lstr_WS.
    lstr_t trim(const lstr_t& set) const;
    lstr_t trim() const;

    // Searching, comparing, hashing.
    bool contains(char c) const { return len && std::memchr(ptr, c, len) != nullptr; }
    bool contains(const lstr_t& s) const;
    bool icontains(const lstr_t& s) const;
    bool contains_any(const lstr_t& s) const;
    size_t find(char c) const;
    size_t rfind(char c) const;
    size_t find(const lstr_t& s) const;
    size_t ifind(const lstr_t& s) const;

    bool operator==(const lstr_t& o) const;
    bool operator!=(const lstr_t& o) const { return !(*this == o); }
    bool operator<(const lstr_t& o) const { return compare(o) < 0; }
    bool iequals(const lstr_t& o) const { return len == o.len && memicmp(ptr, o.ptr, len) == 0; }
    bool iless(const lstr_t& o) const { return icompare(o) < 0; }
    int compare(const lstr_t& o) const;
    int icompare(const lstr_t& o) const;
    bool starts_with(const lstr_t& s) const;
    bool istarts_with(const lstr_t& s) const;
    bool ends_with(const lstr_t& s) const;
    bool iends_with(const lstr_t& s) const;

    bool is_integer(bool unsigned_only = false) const;
    uint32_t hash32() const;
    uint64_t hash64() const;
    // next_token steps (non-strict) that empty a copy; an empty set means
    // consts::lstr_WS.
    size_t count_tokens(const lstr_t& set, bool skip_leading = false) const;
    size_t count_tokens() const;

    // Splitting into a caller's container (list, vector, deque or set of
    // lstr_t or std::string). By a character: consecutive delimiters give
    // empty tokens, a trailing one gives none. By a set (lstr_t containers
    // only; empty set means consts::lstr_WS): runs of delimiters count as one.
    template <class C>
    void split(C& out, char d, bool skip_leading = false) const;
    template <class C>
    void split(C& out, const lstr_t& set, bool skip_leading = false) const;

    // The view read as a number of type T by the number parsers of numbers.hpp
    // (radix unused for floating types); raises number_format_exception.
    // Instantiated for the standard integer and floating types.
    template <typename T>
    T to_number(unsigned radix = 10) const;

private:
    static void put(std::set<lstr_t>& out, const lstr_t& t) { out.insert(t); }
    static void put(std::set<std::string>& out, const lstr_t& t) { out.insert(t.to_string()); }
    template <class C>
    static void put(C& out, const lstr_t& t)
    {
        if constexpr (std::is_same_v<typename C::value_type, std::string>)
            out.push_back(t.to_string());
        else
            out.push_back(t);
    }
};

namespace consts {
// Blank, tab, CR, LF, FF, VT: the default white-space set.
inline constexpr lstr_t lstr_WS(" \t\r\n\f\v", 6);
}  // namespace consts

template <class C>
void lstr_t::split(C& out, char d, bool skip_leading) const
{
    lstr_t rest = *this;
    if (skip_leading)
        rest.skip(d);
    while (!rest.empty())
        put(out, rest.cut(d, false));
}

template <class C>
void lstr_t::split(C& out, const lstr_t& set, bool skip_leading) const
{
    static_assert(std::is_same_v<typename C::value_type, lstr_t>,
                  "splitting by a set fills containers of lstr_t only");
    const lstr_t& s = set.empty() ? consts::lstr_WS : set;
    lstr_t rest = *this;
    if (skip_leading)
        rest.skip_any(s);
    while (!rest.empty())
        put(out, rest.next_token(s, false));
}

}  // namespace runtime
