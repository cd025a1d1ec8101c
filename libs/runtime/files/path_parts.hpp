#pragma once
// runtime::path::parts_t: a path split into directory, name and extension,
// with "." and ".." resolved textually (the file system is never asked).
// '\' is read as '/'. A ".." above the root is dropped for an absolute path and
// kept for a relative one.

#include <memory>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"
#include "runtime/unicode/ustring.hpp"

namespace runtime::path {

inline constexpr lstr_t lstr_dot{".", 1};
inline constexpr lstr_t lstr_dotdot{"..", 2};

class parts_t {
public:
    struct impl;

    explicit parts_t(bool b = false);
    parts_t(bool b, const lstr_t& path);
    explicit parts_t(const lstr_t& path) : parts_t(false, path) {}
    parts_t(bool b, const unicode::local::ustring_t& path);
    parts_t(bool b, const lstr_t& dir, const lstr_t& name);
    parts_t(bool b, const unicode::local::ustring_t& dir, const unicode::local::ustring_t& name);
    parts_t(bool b, const parts_t& other);
    parts_t(bool b, parts_t&& other);
    ~parts_t();

    parts_t(parts_t&& other) : parts_t(other.flag(), std::move(other)) {}
    parts_t(const parts_t&) = delete;
    parts_t& operator=(const parts_t&) = delete;

    void assign(bool b, const parts_t& other);
    void assign(bool b, parts_t&& other);

    const std::string& full() const;
    const std::string& name() const;
    const std::string& dir() const;
    const std::string& ext() const;

    unicode::local::ustring_t u_full() const;
    unicode::local::ustring_t u_name() const;
    unicode::local::ustring_t u_dir() const;
    unicode::local::ustring_t u_ext() const;

    bool is_relative() const;
    bool flag() const;

    // Byte-wise comparison of the full texts.
    int compare(const parts_t& other) const;
    // This path equals `other` or lies below it ('/x' is not under '/').
    bool is_under(const parts_t& other) const;

    // Joins `other`'s full text to this one and normalises again.
    void append(const parts_t& other);
    // A relative path joined to the working directory; else a copy.
    parts_t absolute() const;

private:
    std::unique_ptr<impl> impl_;
};

// Resolves "." and ".." in `tokens`. With allow_above_root false a ".." that
// would climb above the root makes it return false, `tokens` unchanged.
bool resolve_dots(std::vector<lstr_t>& tokens, bool allow_above_root, bool relative);

// The absolute clean form ("/" joined tokens) in place, '\' read as '/'; false
// when ".." would climb above the root (the text keeps its slash-collapsed form).
bool normalize(std::string& path);
// Removes every "." and ".." component; false (text slash-collapsed) when
// there was none.
bool strip_dots(std::string& path);
bool is_relative(const lstr_t& path);
void absolute(std::string& path);

// In place on the viewed bytes; returns the new length.
size_t squeeze_slashes(lstr_t text);
void to_slashes(lstr_t text);

}  // namespace runtime::path
