#pragma once
// An object counted by boost::intrusive_ptr: one atomic count starting at 0,
// deleted through its virtual destructor when the last reference goes.
// Copies start uncounted.

#include <atomic>
#include <set>
#include <vector>

class ref_counted_t {
public:
    virtual ~ref_counted_t()
    {
        if (auto* made = made_while_reading())
            made->erase(this);
    }

    friend void intrusive_ptr_add_ref(const ref_counted_t* p) noexcept
    {
        p->refs_.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const ref_counted_t* p) noexcept
    {
        if (p->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete p;
    }

    // Takes back a reference without deleting: for a pointer that must not
    // have been taken (an orphan_guard frees the object if nothing else holds it).
    static void disown(const ref_counted_t* p) noexcept
    {
        if (p)
            p->refs_.fetch_sub(1, std::memory_order_acq_rel);
    }

    // While one lives on a thread, the objects made there are noted; when it
    // ends, those that no pointer took are deleted. An archive that fails
    // half-way through an object leaves that object behind.
    class orphan_guard {
    public:
        orphan_guard() : previous_(made_while_reading()) { made_while_reading() = &made_; }
        ~orphan_guard()
        {
            made_while_reading() = previous_;
            std::vector<ref_counted_t*> orphans;
            for (auto* object : made_)
                if (object->refs_.load(std::memory_order_relaxed) == 0)
                    orphans.push_back(object);
            for (auto* object : orphans)
                delete object;
        }
        orphan_guard(const orphan_guard&) = delete;
        orphan_guard& operator=(const orphan_guard&) = delete;

    private:
        std::set<ref_counted_t*> made_;
        std::set<ref_counted_t*>* previous_;
    };

protected:
    ref_counted_t() { adopt_later(); }
    ref_counted_t(const ref_counted_t&) { adopt_later(); }
    ref_counted_t& operator=(const ref_counted_t&) { return *this; }

private:
    static std::set<ref_counted_t*>*& made_while_reading()
    {
        thread_local std::set<ref_counted_t*>* made = nullptr;
        return made;
    }
    void adopt_later()
    {
        if (auto* made = made_while_reading())
            made->insert(this);
    }

    mutable std::atomic<long> refs_{0};
};
