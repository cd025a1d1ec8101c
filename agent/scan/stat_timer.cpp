#include "agent/scan/stat_timer.hpp"

#include <boost/system/system_error.hpp>

namespace qe::stat {

stat_timer_t::stat_timer_t(boost::asio::io_context& io, const char* name, std::function<void()> on_expiry)
    : timer_(network::timers::make_steady(io.get_executor())), name_(name), on_expiry_(std::move(on_expiry))
{
}

stat_timer_t::~stat_timer_t()
{
    *alive_ = false;
    timer_->cancel();
}

void stat_timer_t::arm(int64_t ticks)
{
    timer_->cancel();
    timer_->expires_after(ticks);
    pending_ = true;
    auto alive = alive_;
    timer_->async_wait([this, alive](const boost::system::error_code& error) {
        if (!*alive || error == boost::asio::error::operation_aborted)
            return;
        pending_ = false;
        if (error)
            throw boost::system::system_error(error, name_);
        on_expiry_();
    });
}

void stat_timer_t::cancel()
{
    if (pending_)
        timer_->cancel();
    pending_ = false;
}

}  // namespace qe::stat
