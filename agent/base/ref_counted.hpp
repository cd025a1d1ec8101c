#pragma once
// An object counted by boost::intrusive_ptr: one atomic count starting at 0,
// deleted through its virtual destructor when the last reference goes.

#include <atomic>
#include <cstdint>

class ref_counted_t {
public:
    virtual ~ref_counted_t() = default;

    friend void intrusive_ptr_add_ref(ref_counted_t* p) noexcept { p->count_.fetch_add(1, std::memory_order_relaxed); }
    friend void intrusive_ptr_release(ref_counted_t* p) noexcept
    {
        if (p->count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p;
    }

protected:
    ref_counted_t() = default;
    ref_counted_t(const ref_counted_t&) : count_(0) {}
    ref_counted_t& operator=(const ref_counted_t&) { return *this; }

private:
    std::atomic<std::uint32_t> count_{0};
};
