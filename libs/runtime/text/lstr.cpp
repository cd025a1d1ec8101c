#include "runtime/text/lstr.hpp"

namespace runtime {

namespace {

inline bool in_set(const lstr_t& set, char c) { return set.len && std::memchr(set.ptr, c, set.len); }

inline int bytes_compare(const char* a, const char* b, size_t n) { return n ? std::memcmp(a, b, n) : 0; }

inline int order(int r) { return r < 0 ? -1 : (r > 0 ? 1 : 0); }

std::string mapped(const lstr_t& s, const std::array<unsigned char, 256>& table)
{
    std::string out = s.to_string();
    for (char& c : out)
        c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    return out;
}

}  // namespace

std::string lstr_t::upper() const { return mapped(*this, ascii_upper_table); }
std::string lstr_t::lower() const { return mapped(*this, ascii_lower_table); }

namespace {

// Front cuts: `at` is where the first delimiter starts, or npos.
lstr_t cut_at(lstr_t& v, size_t at, size_t dlen, bool strict)
{
    if (v.len == 0)
        return lstr_t();
    if (at == lstr_t::npos)
        return strict ? lstr_t() : v.cut_front(v.len);
    const lstr_t token(v.ptr, at);
    v.ptr += at + dlen;
    v.len -= static_cast<uint32_t>(at + dlen);
    return token;
}

// Back cuts: `at` is where the last delimiter starts, or npos.
lstr_t rcut_at(lstr_t& v, size_t at, size_t dlen, bool strict)
{
    if (v.len == 0)
        return lstr_t();
    if (at == lstr_t::npos) {
        if (strict)
            return lstr_t();
        const lstr_t whole = v;
        v.len = 0;
        return whole;
    }
    const lstr_t token(v.ptr + at + dlen, v.len - at - dlen);
    v.len = static_cast<uint32_t>(at);
    return token;
}

// Last position of `d` in `v` (searched from the last candidate down), or npos.
size_t rsearch(const lstr_t& v, const lstr_t& d, bool nocase)
{
    if (d.len > v.len)
        return lstr_t::npos;
    for (size_t i = v.len - d.len + 1; i-- > 0;) {
        const int r = nocase ? memicmp(v.ptr + i, d.ptr, d.len) : std::memcmp(v.ptr + i, d.ptr, d.len);
        if (r == 0)
            return i;
    }
    return lstr_t::npos;
}

}  // namespace

// An empty delimiter text matches at the view's end for front cuts and at
// its start for back cuts, so the whole view is returned and it is emptied.
lstr_t lstr_t::cut(char d, bool strict) { return cut_at(*this, find(d), 1, strict); }
lstr_t lstr_t::cut(const lstr_t& d, bool strict) { return cut_at(*this, d.len ? find(d) : len, d.len, strict); }
lstr_t lstr_t::icut(const lstr_t& d, bool strict) { return cut_at(*this, d.len ? ifind(d) : len, d.len, strict); }
lstr_t lstr_t::rcut(char d, bool strict) { return rcut_at(*this, rfind(d), 1, strict); }

lstr_t lstr_t::rcut(const lstr_t& d, bool strict)
{
    return rcut_at(*this, d.len ? rsearch(*this, d, false) : 0, d.len, strict);
}

lstr_t lstr_t::ircut(const lstr_t& d, bool strict)
{
    return rcut_at(*this, d.len ? rsearch(*this, d, true) : 0, d.len, strict);
}

lstr_t lstr_t::cut_front(size_t n)
{
    const uint32_t m = n < len ? static_cast<uint32_t>(n) : len;
    const lstr_t token(ptr, m);
    ptr += m;
    len -= m;
    return token;
}

lstr_t lstr_t::cut_back(size_t n)
{
    const uint32_t m = n < len ? static_cast<uint32_t>(n) : len;
    len -= m;
    return lstr_t(ptr + len, m);
}

lstr_t lstr_t::next_token(const lstr_t& set, bool strict)
{
    if (len == 0)
        return lstr_t();
    size_t i = 0;
    while (i < len && !in_set(set, ptr[i]))
        ++i;
    size_t j = i;
    while (j < len && in_set(set, ptr[j]))
        ++j;
    if (j == len && strict) {
        len = static_cast<uint32_t>(i);
        return lstr_t();
    }
    const lstr_t token(ptr, i);
    ptr += j;
    len -= static_cast<uint32_t>(j);
    return token;
}

lstr_t lstr_t::rnext_token(const lstr_t& set, bool strict)
{
    if (len == 0)
        return lstr_t();
    size_t i = len;  // the token is [i, len)
    while (i > 0 && !in_set(set, ptr[i - 1]))
        --i;
    size_t j = i;  // the view keeps [0, j)
    while (j > 0 && in_set(set, ptr[j - 1]))
        --j;
    const lstr_t token(ptr + i, len - i);
    if (j == 0 && strict) {
        *this = token;
        return lstr_t();
    }
    len = static_cast<uint32_t>(j);
    return token;
}

lstr_t lstr_t::next_line(bool strict) { return next_token(lstr_t("\r\n", 2), strict); }

void lstr_t::skip(char c)
{
    while (len && *ptr == c)
        pop_front();
}

void lstr_t::rskip(char c)
{
    while (len && ptr[len - 1] == c)
        --len;
}

void lstr_t::skip_any(const lstr_t& set)
{
    while (len && in_set(set, *ptr))
        pop_front();
}

void lstr_t::rskip_any(const lstr_t& set)
{
    while (len && in_set(set, ptr[len - 1]))
        --len;
}

void lstr_t::skip_fields(unsigned n, char d)
{
    for (unsigned k = 0; k < n && len; ++k) {
        skip(d);
        cut(d, false);
    }
}

lstr_t lstr_t::trim(const lstr_t& set) const
{
    lstr_t t = *this;
    t.skip_any(set);
    t.rskip_any(set);
    return t;
}

lstr_t lstr_t::trim() const { return trim(consts::lstr_WS); }

bool lstr_t::contains(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == ptr)
        return true;
    return find(s) != npos;
}

bool lstr_t::icontains(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == ptr)
        return true;
    return ifind(s) != npos;
}

bool lstr_t::contains_any(const lstr_t& s) const
{
    const lstr_t& shorter = s.len < len ? s : *this;
    const lstr_t& longer = s.len < len ? *this : s;
    for (uint32_t i = 0; i < shorter.len; ++i)
        if (longer.contains(shorter.ptr[i]))
            return true;
    return false;
}

size_t lstr_t::find(char c) const
{
    if (len == 0)
        return npos;
    const void* p = std::memchr(ptr, c, len);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - ptr) : npos;
}

size_t lstr_t::rfind(char c) const
{
    if (len == 0)
        return npos;
    const void* p = ::memrchr(ptr, c, len);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - ptr) : npos;
}

size_t lstr_t::find(const lstr_t& s) const
{
    if (s.len == 0 || s.len > len)
        return npos;
    const void* p = ::memmem(ptr, len, s.ptr, s.len);
    return p ? static_cast<size_t>(static_cast<const char*>(p) - ptr) : npos;
}

size_t lstr_t::ifind(const lstr_t& s) const
{
    if (s.len == 0 || s.len > len)
        return npos;
    const char first = ascii_toupper(s.ptr[0]);
    for (size_t i = 0; i + s.len <= len; ++i)
        if (ascii_toupper(ptr[i]) == first && memicmp(ptr + i, s.ptr, s.len) == 0)
            return i;
    return npos;
}

bool lstr_t::operator==(const lstr_t& o) const
{
    if (len != o.len)
        return false;
    if (ptr == o.ptr)
        return true;
    for (uint32_t i = len; i-- > 0;)
        if (ptr[i] != o.ptr[i])
            return false;
    return true;
}

int lstr_t::compare(const lstr_t& o) const
{
    const uint32_t n = len < o.len ? len : o.len;
    if (const int r = bytes_compare(ptr, o.ptr, n))
        return order(r);
    return len == o.len ? 0 : (len < o.len ? -1 : 1);
}

int lstr_t::icompare(const lstr_t& o) const
{
    const uint32_t n = len < o.len ? len : o.len;
    if (const int r = memicmp(ptr, o.ptr, n))
        return r;
    return len == o.len ? 0 : (len < o.len ? -1 : 1);
}

bool lstr_t::starts_with(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == ptr)
        return true;
    return std::memcmp(ptr, s.ptr, s.len) == 0;
}

bool lstr_t::istarts_with(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == ptr)
        return true;
    return memicmp(ptr, s.ptr, s.len) == 0;
}

// The pointer shortcut of the suffix tests holds only for the view's own
// last bytes, not for its first ones.
bool lstr_t::ends_with(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == end() - s.len)
        return true;
    return std::memcmp(end() - s.len, s.ptr, s.len) == 0;
}

bool lstr_t::iends_with(const lstr_t& s) const
{
    if (s.len > len)
        return false;
    if (s.len == 0 || s.ptr == end() - s.len)
        return true;
    return memicmp(end() - s.len, s.ptr, s.len) == 0;
}

bool lstr_t::is_integer(bool unsigned_only) const
{
    if (len == 0)
        return false;
    uint32_t i = 0;
    if (ptr[0] == '+' || ptr[0] == '-') {
        if (unsigned_only)
            return false;
        i = 1;
    }
    if (i == len)
        return false;
    for (; i < len; ++i)
        if (ptr[i] < '0' || ptr[i] > '9')
            return false;
    return true;
}

uint32_t lstr_t::hash32() const
{
    uint32_t h = 0;
    for (uint32_t i = 0; i < len; ++i)
        h = h * 31 + static_cast<unsigned char>(ptr[i]);
    return h;
}

uint64_t lstr_t::hash64() const
{
    uint64_t h = 1125899906842597ULL;
    for (uint32_t i = 0; i < len; ++i)
        h = h * 31 + static_cast<unsigned char>(ptr[i]);
    return h;
}

size_t lstr_t::count_tokens(const lstr_t& set, bool skip_leading) const
{
    const lstr_t& s = set.empty() ? consts::lstr_WS : set;
    lstr_t rest = *this;
    if (skip_leading)
        rest.skip_any(s);
    size_t n = 0;
    for (; !rest.empty(); ++n)
        rest.next_token(s, false);
    return n;
}

size_t lstr_t::count_tokens() const { return count_tokens(consts::lstr_WS, false); }

}  // namespace runtime
