#pragma once
// Holds the opens of threats database readers in the kernel, as a hung file
// system would: while one of these lives, the worker of every reader built
// waits in read(2) of a pipe, before it opens anything, for a byte that
// release() writes.

#include "agent/scan/lumbra_threats_db.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

class held_open_t {
public:
    held_open_t()
    {
        if (::pipe2(gate_, O_CLOEXEC) != 0 || ::pipe2(ended_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        auto marker = std::make_shared<end_marker_t>(end_marker_t{ended_[1]});
        qe_lumbra_threats_db_t::set_before_open_for_tests([gate = gate_[0], marker] {
            char c;
            [[maybe_unused]] const auto n = ::read(gate, &c, 1);
        });
    }
    // Lets every held open go and waits until the workers that took the hold
    // have let go of it.
    ~held_open_t()
    {
        qe_lumbra_threats_db_t::set_before_open_for_tests({});
        for (int i = 0; i < 16; ++i)
            release();
        workers_ended();
        for (int fd : {gate_[0], gate_[1], ended_[0], ended_[1]})
            ::close(fd);
    }
    held_open_t(const held_open_t&) = delete;
    held_open_t& operator=(const held_open_t&) = delete;

    // One held open goes on.
    void release() { [[maybe_unused]] const auto n = ::write(gate_[1], "x", 1); }

    // Runs `destroy` on a thread of its own (the io_context runs nothing
    // meanwhile); false when it has not returned within a bound far above any
    // scheduling delay, and then an open is released so that it does.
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
        qe_lumbra_threats_db_t::set_before_open_for_tests({});
        pollfd ended{ended_[0], POLLIN, 0};
        return ::poll(&ended, 1, 30000) == 1;
    }

private:
    // Written to once the last copy of the hold is gone.
    struct end_marker_t {
        int fd;
        ~end_marker_t() { [[maybe_unused]] const auto n = ::write(fd, "x", 1); }
    };

    int gate_[2] = {-1, -1};
    int ended_[2] = {-1, -1};
};
