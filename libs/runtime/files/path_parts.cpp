#include "runtime/files/path_parts.hpp"

#include <cstring>

#include "runtime/process/current_dir.hpp"

namespace runtime::path {

struct parts_t::impl {
    std::string dir;
    std::string name;
    std::string ext;
    std::string full;
    bool flag = false;
    bool relative = false;
};

namespace {

bool same(const lstr_t& a, const lstr_t& b) { return a.len == b.len && std::memcmp(a.ptr, b.ptr, a.len) == 0; }

// Collapses runs of '/' in place; returns the new length.
size_t collapse(char* p, size_t n)
{
    size_t w = 0;
    for (size_t r = 0; r < n; ++r) {
        if (p[r] == '/' && w > 0 && p[w - 1] == '/')
            continue;
        p[w++] = p[r];
    }
    return w;
}

void collapse(std::string& s) { s.resize(collapse(s.data(), s.size())); }

// Views of the components of a slash-collapsed text (leading '/' skipped).
std::vector<lstr_t> split(const std::string& s)
{
    std::vector<lstr_t> tokens;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '/') {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && s[i] != '/')
            ++i;
        tokens.emplace_back(s.data() + start, i - start);
    }
    return tokens;
}

void join(std::string& out, const std::vector<lstr_t>& tokens, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out.push_back('/');
        out.append(tokens[i].ptr, tokens[i].len);
    }
}

// Writes `text` into `out`, each '\' as '/'.
void write_slashed(std::string& out, const lstr_t& text)
{
    for (char c : text.view())
        out.push_back(c == '\\' ? '/' : c);
}

void join_texts(std::string& full, const lstr_t& a, const lstr_t& b)
{
    full.clear();
    full.reserve(a.size() + b.size() + 1);
    write_slashed(full, a);
    const auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!b.empty() && !slash(b.ptr[0]) && !full.empty() && !(a.len && slash(a.ptr[a.len - 1])))
        full.push_back('/');
    write_slashed(full, b);
}

void normalize_parts(parts_t::impl& p)
{
    std::string work = std::move(p.full);
    p.full.clear();
    collapse(work);
    p.relative = work.empty() || work[0] != '/';
    p.dir.clear();
    p.name.clear();
    p.ext.clear();

    std::vector<lstr_t> tokens = split(work);
    size_t total = 0;
    for (const auto& t : tokens)
        total += t.len + 1;
    p.dir.reserve(total);
    resolve_dots(tokens, true, p.relative);

    if (!p.relative)
        p.dir = "/";
    if (!tokens.empty()) {
        p.name = tokens.back().to_string();
        for (size_t i = 0; i + 1 < tokens.size(); ++i) {
            if (i > 0)
                p.dir.push_back('/');
            p.dir.append(tokens[i].ptr, tokens[i].len);
        }
    }
    if (p.name.size() > 1 && p.name != "..") {
        const size_t dot = p.name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            p.ext = p.name.substr(dot + 1);
    }
    p.full.reserve(p.dir.size() + p.name.size() + 1);
    p.full = p.dir;
    if (!p.dir.empty() && !p.name.empty() && p.dir.back() != '/')
        p.full.push_back('/');
    p.full += p.name;
}

std::unique_ptr<parts_t::impl> empty_impl(bool b)
{
    auto p = std::make_unique<parts_t::impl>();
    p->flag = b;
    return p;
}

}  // namespace

bool resolve_dots(std::vector<lstr_t>& tokens, bool allow_above_root, bool relative)
{
    if (tokens.empty())
        return true;
    std::vector<lstr_t> result;
    result.reserve(tokens.size());
    for (const lstr_t& t : tokens) {
        if (same(t, lstr_dot))
            continue;
        if (same(t, lstr_dotdot)) {
            if (result.empty()) {
                if (!allow_above_root)
                    return false;
                if (relative)
                    result.push_back(t);
            } else if (relative && same(result.back(), lstr_dotdot)) {
                result.push_back(t);
            } else {
                result.pop_back();
            }
            continue;
        }
        result.push_back(t);
    }
    if (relative && result.empty())
        result.push_back(lstr_dot);
    tokens.swap(result);
    return true;
}

parts_t::parts_t(bool b) : impl_(empty_impl(b)) {}

parts_t::parts_t(bool b, const lstr_t& path) : impl_(empty_impl(b))
{
    impl_->full.reserve(path.size());
    write_slashed(impl_->full, path);
    normalize_parts(*impl_);
}

parts_t::parts_t(bool b, const unicode::local::ustring_t& path) : parts_t(b, lstr_t(path.native())) {}

parts_t::parts_t(bool b, const lstr_t& dir, const lstr_t& name) : impl_(empty_impl(b))
{
    join_texts(impl_->full, dir, name);
    normalize_parts(*impl_);
}

parts_t::parts_t(bool b, const unicode::local::ustring_t& dir, const unicode::local::ustring_t& name)
    : parts_t(b, lstr_t(dir.native()), lstr_t(name.native()))
{
}

parts_t::parts_t(bool b, const parts_t& other) : impl_(std::make_unique<impl>(*other.impl_))
{
    impl_->flag = b;
}

parts_t::parts_t(bool b, parts_t&& other) : impl_(std::move(other.impl_))
{
    other.impl_ = empty_impl(b);
}

parts_t::~parts_t() = default;

void parts_t::assign(bool b, const parts_t& other)
{
    if (&other == this) {
        impl_->flag = b;
        return;
    }
    impl_ = empty_impl(b);
    *impl_ = *other.impl_;
    impl_->flag = b;
}

void parts_t::assign(bool b, parts_t&& other)
{
    if (&other == this)
        return;
    impl_ = std::move(other.impl_);
    other.impl_ = empty_impl(b);
}

const std::string& parts_t::full() const { return impl_->full; }
const std::string& parts_t::name() const { return impl_->name; }
const std::string& parts_t::dir() const { return impl_->dir; }
const std::string& parts_t::ext() const { return impl_->ext; }

unicode::local::ustring_t parts_t::u_full() const { return unicode::local::ustring_t(impl_->full); }
unicode::local::ustring_t parts_t::u_name() const { return unicode::local::ustring_t(impl_->name); }
unicode::local::ustring_t parts_t::u_dir() const { return unicode::local::ustring_t(impl_->dir); }
unicode::local::ustring_t parts_t::u_ext() const { return unicode::local::ustring_t(impl_->ext); }

bool parts_t::is_relative() const { return impl_->relative; }
bool parts_t::flag() const { return impl_->flag; }

int parts_t::compare(const parts_t& other) const { return impl_->full.compare(other.impl_->full); }

bool parts_t::is_under(const parts_t& other) const
{
    if (this == &other)
        return true;
    const std::string& mine = impl_->full;
    const std::string& theirs = other.impl_->full;
    if (mine.compare(0, theirs.size(), theirs) != 0)
        return false;
    return mine.size() == theirs.size() || mine[theirs.size()] == '/';
}

void parts_t::append(const parts_t& other)
{
    const std::string mine = impl_->full;
    join_texts(impl_->full, lstr_t(mine), lstr_t(other.impl_->full));
    normalize_parts(*impl_);
}

parts_t parts_t::absolute() const
{
    if (!impl_->relative)
        return parts_t(false, *this);
    std::string cwd;
    runtime::current_dir(cwd);
    parts_t result(false, lstr_t(cwd));
    result.append(*this);
    return result;
}

bool normalize(std::string& path)
{
    // '\' separates components for every path object, so it does here too:
    // otherwise "..\x" would pass and climb once a path object reads it.
    to_slashes(lstr_t(path));
    collapse(path);
    std::vector<lstr_t> tokens = split(path);
    if (!resolve_dots(tokens, false, false))
        return false;
    std::string out = "/";
    join(out, tokens, tokens.size());
    path = std::move(out);
    return true;
}

bool strip_dots(std::string& path)
{
    collapse(path);
    std::vector<lstr_t> tokens = split(path);
    std::vector<lstr_t> kept;
    kept.reserve(tokens.size());
    for (const lstr_t& t : tokens)
        if (!same(t, lstr_dot) && !same(t, lstr_dotdot))
            kept.push_back(t);
    if (kept.size() == tokens.size())
        return false;
    std::string out;
    join(out, kept, kept.size());
    path = std::move(out);
    return true;
}

bool is_relative(const lstr_t& path)
{
    if (path.empty())
        return true;
    return parts_t(false, path).is_relative();
}

void absolute(std::string& path)
{
    const parts_t parts(false, lstr_t(path));
    path = parts.absolute().u_full().native();
}

size_t squeeze_slashes(lstr_t text)
{
    return text.len ? collapse(const_cast<char*>(text.ptr), text.len) : 0;
}

void to_slashes(lstr_t text)
{
    char* p = const_cast<char*>(text.ptr);
    for (uint32_t i = 0; i < text.len; ++i)
        if (p[i] == '\\')
            p[i] = '/';
}

}  // namespace runtime::path
