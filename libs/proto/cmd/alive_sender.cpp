#include "proto/cmd/alive_sender.hpp"

#include "proto/cmd/builder.hpp"

namespace network::proto {

std::shared_ptr<alive_sender> alive_sender::create(const boost::asio::executor& executor, const std::string& name,
                                                   send_t send, int64_t period)
{
    auto sender = std::make_shared<alive_sender>(token_t{}, executor, name, std::move(send), period);
    sender->start_period();
    return sender;
}

alive_sender::alive_sender(token_t, const boost::asio::executor& executor, const std::string& name, send_t send,
                           int64_t period)
    : timer_(network::timers::make_steady(executor)), name_(name), send_(std::move(send)), period_(period)
{
}

alive_sender::~alive_sender() = default;

void alive_sender::start_period()
{
    timer_->expires_after(period_);
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->on_period(ec);
    });
}

void alive_sender::on_period(const boost::system::error_code&)
{
    start_period();
    network::request_queue command = build();
    send_(std::move(command));  // empty send_: std::bad_function_call
}

network::request_queue alive_sender::build() const
{
    const std::string received = std::to_string(received_.load());
    const std::string speed = std::to_string(speed_.load());
    cmd::builder_t b(runtime::lstr_t("ALIVE"), false);
    b.reserve(cmd::builder_t::quoted_length(name_) + 23);
    b.add_blank();
    b.add_param(received, false);
    b.add_blank();
    b.add_param(speed, false);
    b.add_blank();
    b.add_param(name_, true);
    return b.finish();
}

void alive_sender::progress(uint32_t received)
{
    received_.store(received);
    notify();
}

void alive_sender::speed(uint32_t bytes_per_second)
{
    speed_.store(bytes_per_second);
    notify();
}

void alive_sender::notify()
{
    const uint32_t r = received_.load(), s = speed_.load();
    for (const auto& listener : listeners)
        listener(r, s);
}

}  // namespace network::proto
