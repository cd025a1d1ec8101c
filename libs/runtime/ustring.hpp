#pragma once
// Interim: the UTF-16 string with its narrow copies that path objects use,
// until the charset unit of the runtime lands. The process charset is taken
// as UTF-8 here; ill-formed bytes become U+FFFD.

#include <cstddef>
#include <string>

namespace unicode::local {

std::u16string from_native(const char* bytes, size_t n);
std::string to_native(const std::u16string& text);

class ustring_t {
public:
    ustring_t() = default;
    explicit ustring_t(const std::string& native) : text_(from_native(native.data(), native.size())) {}
    explicit ustring_t(std::u16string text) : text_(std::move(text)) {}

    const std::u16string& text() const { return text_; }
    // The process-charset copy, built on first use.
    const std::string& native() const;
    const std::string& utf8() const { return native(); }
    void drop_cache() { native_.clear(), has_native_ = false; }

private:
    std::u16string text_;
    mutable std::string native_;
    mutable bool has_native_ = false;
};

}  // namespace unicode::local
