#pragma once
// Times the next attempt of an operation that failed: a step that grows with
// each failure, turned into a delay of step tenths of a second with a spread of
// plus or minus half, capped at ten minutes. A success that lasted more than 60
// seconds lets the next failure retry at once.
//
//   scheduler.on_failure();   // or mark_attempt() after a success
//   scheduler.schedule();     // the delegate's on_retry() follows
//
// Owned by its user by value; everything runs on the io thread. Time is the
// runtime's uptime clock, which tests replace.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "network/timers/steady.hpp"

namespace qe::utils {

class retry_scheduler_t {
public:
    class delegate_t {
    public:
        virtual ~delegate_t() = default;
        // The delay has passed.
        virtual void on_retry() = 0;
    };

    // The largest delay.
    static constexpr std::chrono::milliseconds max_delay{600000};
    // A success held longer than this resets the step.
    static constexpr std::chrono::seconds long_success{60};

    retry_scheduler_t(boost::asio::io_context& io, delegate_t& delegate);
    // Cancels the pending wait: its callback never runs.
    ~retry_scheduler_t();
    retry_scheduler_t(const retry_scheduler_t&) = delete;
    retry_scheduler_t& operator=(const retry_scheduler_t&) = delete;

    // An attempt succeeded now.
    void mark_attempt();
    // An attempt failed: the step restarts at 0 after a long success, else
    // grows (1, 2, 3, 4, 6, 9, 13, ... up to 4294967295).
    void on_failure();
    // The delay for the current step; draws one random value.
    std::chrono::nanoseconds next_delay();
    // Replaces any pending wait by one of next_delay(), logging
    // "Next retry in <ms> ms" at Debug.
    void schedule();
    // Cancels the pending wait, if any.
    void cancel();

    std::uint32_t step() const { return step_; }

private:
    std::shared_ptr<bool> wait_cancelled_;
    network::timers::sh_steady timer_;
    std::int64_t last_attempt_ns_ = 0;  // uptime of the last success; 0: none
    delegate_t& delegate_;
    std::uint32_t step_ = 0;
    std::minstd_rand0 generator_;
};

}  // namespace qe::utils
