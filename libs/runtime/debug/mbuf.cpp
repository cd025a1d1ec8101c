#include "runtime/debug/mbuf.hpp"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <new>
#include <utility>

namespace runtime {

mbuf_t::~mbuf_t() { std::free(owned_); }

mbuf_t::mbuf_t(const mbuf_t& other) { *this = other; }

mbuf_t::mbuf_t(mbuf_t&& other) noexcept { *this = std::move(other); }

mbuf_t& mbuf_t::operator=(const mbuf_t& other)
{
    if (this == &other)
        return *this;
    std::free(owned_);
    owned_ = nullptr;
    text_ = nullptr;  // never left pointing into the freed block, even when strdup fails
    if (other.owned_) {
        owned_ = ::strdup(other.owned_);
        if (!owned_)
            throw std::bad_alloc();
        text_ = owned_;
    } else {
        text_ = other.text_;
    }
    return *this;
}

mbuf_t& mbuf_t::operator=(mbuf_t&& other) noexcept
{
    if (this == &other)
        return *this;
    std::free(owned_);
    owned_ = std::exchange(other.owned_, nullptr);
    text_ = std::exchange(other.text_, nullptr);
    return *this;
}

void mbuf_t::demangle(const char* mangled)
{
    if (!mangled)
        return;
    std::free(owned_);
    int status = 0;
    owned_ = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    text_ = (status == 0 && owned_) ? owned_ : mangled;
}

}  // namespace runtime
