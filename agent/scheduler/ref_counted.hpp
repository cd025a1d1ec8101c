#pragma once
// The shared base of the scheduler's tasks and jobs, held by
// boost::intrusive_ptr. The count is atomic; copies start uncounted.

#include <atomic>

class ref_counted_t {
public:
    ref_counted_t() = default;
    ref_counted_t(const ref_counted_t&) {}
    ref_counted_t& operator=(const ref_counted_t&) { return *this; }
    virtual ~ref_counted_t() = default;

    friend void intrusive_ptr_add_ref(const ref_counted_t* p) noexcept
    {
        p->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const ref_counted_t* p) noexcept
    {
        if (p->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p;
    }

private:
    mutable std::atomic<long> refs_{0};
};
