#pragma once
// Keeps errno across a scope: every logging and error-text path runs under
// one, so reporting an error never changes the errno the caller will read.

#include <cerrno>

namespace runtime {

class errno_guard_t {
public:
    errno_guard_t() noexcept : saved_(errno) {}
    ~errno_guard_t() { errno = saved_; }
    errno_guard_t(const errno_guard_t&) = delete;
    errno_guard_t& operator=(const errno_guard_t&) = delete;

    int saved() const { return saved_; }

private:
    int saved_;
};

}  // namespace runtime
