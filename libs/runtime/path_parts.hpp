#pragma once
// Interim: the parsed, textually normalised path (directory, name, extension,
// full text) that path objects keep, until the path-parts unit lands.

#include <memory>
#include <string>

#include "runtime/lstr.hpp"
#include "runtime/ustring.hpp"

namespace runtime::path {

class parts_t {
public:
    struct impl {
        std::string dir, name, ext, full;
        bool flag = false;
        bool relative = false;
    };

    explicit parts_t(bool b = false);
    parts_t(bool b, const runtime::lstr_t& path);
    explicit parts_t(const runtime::lstr_t& path) : parts_t(false, path) {}
    parts_t(bool b, const unicode::local::ustring_t& path);
    parts_t(bool b, const runtime::lstr_t& dir, const runtime::lstr_t& name);
    parts_t(bool b, const parts_t& other);
    parts_t(bool b, parts_t&& other);
    parts_t(const parts_t& other) : parts_t(false, other) {}
    parts_t& operator=(const parts_t& other) { return assign(other.flag(), other); }
    ~parts_t();

    parts_t& assign(bool b, const parts_t& other);
    parts_t& assign(bool b, parts_t&& other);

    unicode::local::ustring_t u_full() const { return unicode::local::ustring_t(impl_->full); }
    unicode::local::ustring_t u_name() const { return unicode::local::ustring_t(impl_->name); }
    unicode::local::ustring_t u_dir() const { return unicode::local::ustring_t(impl_->dir); }
    unicode::local::ustring_t u_ext() const { return unicode::local::ustring_t(impl_->ext); }
    bool is_relative() const { return impl_->relative; }
    bool flag() const { return impl_->flag; }
    int compare(const parts_t& other) const { return impl_->full.compare(other.impl_->full); }
    bool is_under(const parts_t& other) const;
    parts_t& append(const parts_t& other);
    parts_t absolute() const;

private:
    void normalize();
    std::unique_ptr<impl> impl_;
};

}  // namespace runtime::path
