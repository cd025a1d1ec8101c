#pragma once
// Holds worker threads in the kernel, as a hung file system would: while one
// of these lives, every worker started that calls the tests' hook it installs
// (a database's open, a report's digest, an update job) waits in read(2) of a
// pipe for a byte that release() writes.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

class kernel_hold_t {
public:
    using install_t = void (*)(std::function<void()>);

    explicit kernel_hold_t(install_t install) : install_(install)
    {
        if (::pipe2(gate_, O_CLOEXEC) != 0 || ::pipe2(ended_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        auto marker = std::make_shared<end_marker_t>(ended_[1]);
        install_([gate = gate_[0], marker] {
            char c;
            [[maybe_unused]] const auto n = ::read(gate, &c, 1);
        });
    }
    // Lets every held worker go and waits until the workers that took the hold
    // have let go of it.
    ~kernel_hold_t()
    {
        install_({});
        for (int i = 0; i < 16; ++i)
            release();
        workers_ended();
        for (int fd : {gate_[0], gate_[1], ended_[0], ended_[1]})
            ::close(fd);
    }
    kernel_hold_t(const kernel_hold_t&) = delete;
    kernel_hold_t& operator=(const kernel_hold_t&) = delete;

    // One held worker goes on.
    void release() { [[maybe_unused]] const auto n = ::write(gate_[1], "x", 1); }

    // Runs `destroy` on a thread of its own (the io_context runs nothing
    // meanwhile); false when it has not returned within a bound far above any
    // scheduling delay, and then a worker is released so that it does.
    bool returns_while_held(const std::function<void()>& destroy)
    {
        auto destroying = std::async(std::launch::async, destroy);
        if (destroying.wait_for(std::chrono::seconds(30)) == std::future_status::ready)
            return true;
        release();
        destroying.wait();
        return false;
    }

    // Once it is no longer installed: whether every worker that took the hold
    // has dropped it, within a bound far above any scheduling delay.
    bool workers_ended()
    {
        install_({});
        pollfd ended{ended_[0], POLLIN, 0};
        return ::poll(&ended, 1, 30000) == 1;
    }

private:
    // Written to once the last copy of the hold is gone.
    class end_marker_t {
    public:
        explicit end_marker_t(int fd) : fd_(fd) {}
        ~end_marker_t() { [[maybe_unused]] const auto n = ::write(fd_, "x", 1); }
        end_marker_t(const end_marker_t&) = delete;
        end_marker_t& operator=(const end_marker_t&) = delete;

    private:
        int fd_;
    };

    install_t install_;
    int gate_[2] = {-1, -1};
    int ended_[2] = {-1, -1};
};
