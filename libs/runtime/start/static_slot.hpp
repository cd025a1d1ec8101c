#pragma once
// Storage for a process-wide object that the start-up constructs at its step
// and destroys at exit, so that its lifetime follows the start-up's order and
// not the order of the program's static initialisers. The slot itself needs
// no initialisation.

#include <new>
#include <utility>

#include "runtime/detail/startup_link.hpp"

namespace runtime {

template <class T>
class static_slot_t {
public:
    constexpr static_slot_t() : empty_() {}
    ~static_slot_t() {}
    static_slot_t(const static_slot_t&) = delete;
    static_slot_t& operator=(const static_slot_t&) = delete;

    template <class... Args>
    void construct(Args&&... args)
    {
        new (&value_) T(std::forward<Args>(args)...);
        built_ = true;
    }
    void destroy()
    {
        if (built_)
            value_.~T();
        built_ = false;
    }
    bool built() const { return built_; }

    constexpr T& operator*() { return value_; }
    constexpr const T& operator*() const { return value_; }
    constexpr T* operator->() { return &value_; }
    constexpr const T* operator->() const { return &value_; }

private:
    union {
        char empty_;  // active until construct: a constant initialiser
        T value_;
    };
    bool built_ = false;
};

}  // namespace runtime
