#pragma once
// Shared handles of immutable texts and of character arrays: copying a handle
// adds a reference, destroying one drops it.

#include <memory>
#include <string>
#include <utility>

namespace runtime {

// An immutable text shared by reference count. Empty handles hold no text.
class sh_string_t {
public:
    sh_string_t() noexcept = default;
    explicit sh_string_t(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

    explicit operator bool() const noexcept { return static_cast<bool>(text_); }
    const std::string& operator*() const noexcept { return *text_; }
    const std::string* operator->() const noexcept { return text_.get(); }
    const std::string* get() const noexcept { return text_.get(); }
    long use_count() const noexcept { return text_.use_count(); }

private:
    std::shared_ptr<const std::string> text_;
};

// A character array shared by reference count.
using shared_char_array = std::shared_ptr<char[]>;

}  // namespace runtime
