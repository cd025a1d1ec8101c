#pragma once
// Holder of a file descriptor that closes it on destruction when >= 0.

#include <unistd.h>

#include <utility>

class scoped_fd_t {
public:
    explicit scoped_fd_t(int fd = -1) : fd_(fd) {}
    scoped_fd_t(scoped_fd_t&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    scoped_fd_t& operator=(scoped_fd_t&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    scoped_fd_t(const scoped_fd_t&) = delete;
    scoped_fd_t& operator=(const scoped_fd_t&) = delete;
    ~scoped_fd_t() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};
