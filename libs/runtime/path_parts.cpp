// Interim path parts (see path_parts.hpp).
#include "runtime/path_parts.hpp"

#include <vector>

#include "runtime/errno_text.hpp"
#include "runtime/current_dir.hpp"

namespace runtime::path {

namespace {

void write_slashed(std::string& full, const runtime::lstr_t& text)
{
    for (char c : text.view())
        full += c == '\\' ? '/' : c;
}

void join(std::string& full, const runtime::lstr_t& a, const runtime::lstr_t& b)
{
    full.clear();
    write_slashed(full, a);
    const bool a_ends = !a.empty() && (a.ptr[a.len - 1] == '/' || a.ptr[a.len - 1] == '\\');
    if (!b.empty() && b.ptr[0] != '/' && b.ptr[0] != '\\' && !a_ends && !full.empty())
        full += '/';
    write_slashed(full, b);
}

}  // namespace

parts_t::parts_t(bool b) : impl_(std::make_unique<impl>()) { impl_->flag = b; }

parts_t::parts_t(bool b, const runtime::lstr_t& path) : parts_t(b)
{
    write_slashed(impl_->full, path);
    normalize();
}

parts_t::parts_t(bool b, const unicode::local::ustring_t& path) : parts_t(b, runtime::lstr_t(path.native())) {}

parts_t::parts_t(bool b, const runtime::lstr_t& dir, const runtime::lstr_t& name) : parts_t(b)
{
    join(impl_->full, dir, name);
    normalize();
}

parts_t::parts_t(bool b, const parts_t& other) : impl_(std::make_unique<impl>(*other.impl_)) { impl_->flag = b; }

parts_t::parts_t(bool b, parts_t&& other) : impl_(std::move(other.impl_))
{
    other.impl_ = std::make_unique<impl>();
    other.impl_->flag = b;
}

parts_t::~parts_t() = default;

parts_t& parts_t::assign(bool b, const parts_t& other)
{
    if (this != &other) {
        impl_ = std::make_unique<impl>(*other.impl_);
    }
    impl_->flag = b;
    return *this;
}

parts_t& parts_t::assign(bool b, parts_t&& other)
{
    if (this != &other) {
        impl_ = std::move(other.impl_);
        other.impl_ = std::make_unique<impl>();
        other.impl_->flag = b;
    }
    return *this;
}

bool parts_t::is_under(const parts_t& other) const
{
    if (this == &other)
        return true;
    const std::string& a = impl_->full;
    const std::string& b = other.impl_->full;
    return a.compare(0, b.size(), b) == 0 && (a.size() == b.size() || a[b.size()] == '/');
}

parts_t& parts_t::append(const parts_t& other)
{
    const std::string mine = impl_->full;
    join(impl_->full, mine, other.impl_->full);
    normalize();
    return *this;
}

parts_t parts_t::absolute() const
{
    if (!impl_->relative)
        return parts_t(false, *this);
    std::string cwd;
    runtime::current_dir(cwd);
    parts_t result(false, runtime::lstr_t(cwd));
    result.append(*this);
    return result;
}

void parts_t::normalize()
{
    std::string work;
    work.reserve(impl_->full.size());
    for (char c : impl_->full)
        if (c != '/' || work.empty() || work.back() != '/')
            work += c;
    impl_->full.clear();
    impl_->relative = work.empty() || work[0] != '/';
    impl_->dir.clear(), impl_->name.clear(), impl_->ext.clear();

    std::vector<std::string_view> tokens, result;
    std::string_view rest(work);
    while (!rest.empty()) {
        const size_t cut = rest.find('/');
        std::string_view token = rest.substr(0, cut);
        if (!token.empty())
            tokens.push_back(token);
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    for (std::string_view t : tokens) {
        if (t == ".")
            continue;
        if (t == "..") {
            if (result.empty()) {
                if (impl_->relative)
                    result.push_back(t);
            } else if (impl_->relative && result.back() == "..") {
                result.push_back(t);
            } else {
                result.pop_back();
            }
            continue;
        }
        result.push_back(t);
    }
    if (impl_->relative && result.empty() && !tokens.empty())
        result.push_back(".");

    if (!impl_->relative)
        impl_->dir = "/";
    if (!result.empty()) {
        impl_->name = result.back();
        for (size_t i = 0; i + 1 < result.size(); ++i) {
            if (i > 0 || !impl_->dir.empty())
                if (impl_->dir != "/" || i > 0)
                    impl_->dir += '/';
            impl_->dir += result[i];
        }
    }
    const std::string& name = impl_->name;
    if (name.size() > 1 && name != "..") {
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && dot > 0)
            impl_->ext = name.substr(dot + 1);
    }
    impl_->full = impl_->dir;
    if (!impl_->dir.empty() && !impl_->name.empty() && impl_->dir.back() != '/')
        impl_->full += '/';
    impl_->full += impl_->name;
}

}  // namespace runtime::path
