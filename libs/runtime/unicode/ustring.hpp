#pragma once
// unicode::local::ustring_t: a UTF-16 string with lazily built narrow copies.
//
// Several threads may read one object at once: each copy is built at most once
// per change of the text and published with a compare-and-swap; a published
// copy stays valid until the text changes or the object dies. Changing the
// text while others read it is not safe.

#include <atomic>
#include <string>

#include "runtime/unicode/charset.hpp"

namespace unicode::local {

class ustring_t {
public:
    ustring_t() = default;
    explicit ustring_t(const std::string& native);
    explicit ustring_t(const text_t& native);
    explicit ustring_t(const std::u16string& text) : text_(text) {}
    explicit ustring_t(std::u16string&& text) : text_(std::move(text)) {}
    ustring_t(const ustring_t& other) : text_(other.text_) {}
    ustring_t(ustring_t&& other) noexcept : text_(std::move(other.text_)) { other.drop_cache(); }
    ~ustring_t() { drop_cache(); }

    ustring_t& operator=(const ustring_t& other);
    ustring_t& operator=(ustring_t&& other) noexcept;
    ustring_t& operator=(const std::u16string& text);
    ustring_t& operator=(std::u16string&& text);

    const std::u16string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    // The text in the process charset / in UTF-8, built on first use.
    const std::string& native() const;
    const std::string& utf8() const;

    // Appends native() to `out`.
    std::string& append_to(std::string& out) const { return out.append(native()); }

    void drop_cache();

    bool operator==(const ustring_t& other) const { return text_ == other.text_; }

private:
    std::u16string text_;
    mutable std::atomic<std::string*> native_{nullptr};
    mutable std::atomic<std::string*> utf8_{nullptr};
};

}  // namespace unicode::local
