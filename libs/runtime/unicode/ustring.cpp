#include "runtime/unicode/ustring.hpp"

#include <memory>

namespace unicode::local {

namespace {

template <class Build>
const std::string& cached(std::atomic<std::string*>& slot, Build build)
{
    std::string* copy = slot.load(std::memory_order_acquire);
    if (copy)
        return *copy;
    auto fresh = std::make_unique<std::string>(build());
    std::string* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return *fresh.release();
    return *expected;  // another thread published first
}

}  // namespace

ustring_t::ustring_t(const std::string& native) : text_(from_native(native)) {}

ustring_t::ustring_t(const text_t& native) : text_(from_native(native)) {}

ustring_t& ustring_t::operator=(const ustring_t& other)
{
    if (this != &other) {
        drop_cache();
        text_ = other.text_;
    }
    return *this;
}

ustring_t& ustring_t::operator=(ustring_t&& other) noexcept
{
    if (this != &other) {
        drop_cache();
        other.drop_cache();
        text_ = std::move(other.text_);
    }
    return *this;
}

ustring_t& ustring_t::operator=(const std::u16string& text)
{
    drop_cache();
    text_ = text;
    return *this;
}

ustring_t& ustring_t::operator=(std::u16string&& text)
{
    drop_cache();
    text_ = std::move(text);
    return *this;
}

const std::string& ustring_t::native() const
{
    return cached(native_, [this] { return to_native(text_); });
}

const std::string& ustring_t::utf8() const
{
    return cached(utf8_, [this] { return to_utf8(text_); });
}

void ustring_t::drop_cache()
{
    delete native_.exchange(nullptr, std::memory_order_acq_rel);
    delete utf8_.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace unicode::local
