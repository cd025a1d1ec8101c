#pragma once
// The one-shot timer of a statistics store: calls its handler when a wait
// expires; a cancelled wait, or one of a destroyed timer, calls nothing, and
// any other wait error is thrown as a system error with the timer's name.

#include "network/timers/steady.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace qe::stat {

class stat_timer_t {
public:
    stat_timer_t(boost::asio::io_context& io, const char* name, std::function<void()> on_expiry);
    ~stat_timer_t();
    stat_timer_t(const stat_timer_t&) = delete;
    stat_timer_t& operator=(const stat_timer_t&) = delete;

    // Replaces a pending wait.
    void arm(int64_t ticks);
    void cancel();
    bool pending() const { return pending_; }

private:
    network::timers::sh_steady timer_;
    const char* name_;
    std::function<void()> on_expiry_;
    bool pending_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qe::stat
