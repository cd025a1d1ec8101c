#pragma once
// Saves errno at construction and restores it at destruction.

#include <cerrno>

namespace runtime {

class errno_guard_t {
public:
    errno_guard_t() : saved_(errno) {}
    errno_guard_t(const errno_guard_t&) = delete;
    errno_guard_t& operator=(const errno_guard_t&) = delete;
    ~errno_guard_t() { errno = saved_; }

private:
    int saved_;
};

}  // namespace runtime
