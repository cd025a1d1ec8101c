#include "proto/shaper/channel.hpp"

#include <algorithm>

#include "proto/shaper/detail/debug_log.hpp"
#include "runtime/time/calendar.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::shaper {

namespace {
constexpr int64_t ticks_per_ms = runtime::time::ticks_per_second / 1000;

// The quarter hour of the week, local time, now.
unsigned point_now()
{
    const int64_t local = runtime::localtime_t().local();
    const int64_t in_day = local % runtime::time::ticks_per_day;
    return week_map_t::point(runtime::time::week_day(local), int(in_day / runtime::time::ticks_per_hour),
                             int(in_day % runtime::time::ticks_per_hour / runtime::time::ticks_per_minute));
}
}  // namespace

sh_channel_t channel_t::create(const boost::asio::executor& executor, const bandwidths_t& group, uint32_t chunk_size,
                               runtime::logging::subsystem_t log_subsystem)
{
    auto channel = std::make_shared<channel_t>(token_t{}, executor, group, chunk_size, log_subsystem);
    {
        runtime::syncers::spinlock::guard_t guard(channel->lock_);
        channel->current_rate();
        channel->arm();
    }
    channel->wait();
    return channel;
}

channel_t::channel_t(token_t, const boost::asio::executor& executor, const bandwidths_t& group, uint32_t chunk_size,
                     runtime::logging::subsystem_t log_subsystem)
    : id_(group.id), timer_(network::timers::make_steady(executor)), chunk_size_(chunk_size),
      log_subsystem_(log_subsystem)
{
    build_rates(group);
}

void channel_t::build_rates(const bandwidths_t& group)
{
    default_rate_ = make_rate(group.bandwidth, chunk_size_);
    schedule_.clear();
    for (const auto& entry : group.schedule)
        schedule_.push_back(make_rate(entry.bandwidth, chunk_size_, entry.map));
    current_ = nullptr;
    current_point_ = -1;
}

rate_t& channel_t::current_rate()
{
    if (schedule_.empty()) {
        current_ = &default_rate_;
    } else {
        const unsigned p = point_now();
        if (current_ && int32_t(p) == current_point_)
            return *current_;
        current_point_ = int32_t(p);
        current_ = &default_rate_;
        for (auto& rate : schedule_)
            if (rate.map.test(p)) {
                current_ = &rate;
                break;
            }
    }
    level_ = std::min(level_, current_->capacity);
    return *current_;
}

void channel_t::arm()
{
    const uint64_t interval = current_->interval ? current_->interval : 1000;
    timer_->expires_after(int64_t(interval) * ticks_per_ms);
}

void channel_t::wait()
{
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto self = weak.lock())
            self->emit_tokens(ec);
    });
}

bool channel_t::consume(uint64_t& delay, uint32_t bytes)
{
    bool restart = false;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        const rate_t& rate = current_rate();
        if (rate.unlimited) {
            delay = 0;
            SHAPER_DEBUG_LOG(log_subsystem_, "%p: consumed=false %uB, unlimited, dalay=0", this, bytes);
            return false;
        }
        if (rate.capacity == 0) {
            delay = 10000;
            SHAPER_DEBUG_LOG(log_subsystem_, "%p: consumed=true %uB, no bucket capacity, delay=10000", this, bytes);
            return true;
        }
        if (level_ < bytes) {
            delay = rate.interval;
            SHAPER_DEBUG_LOG(log_subsystem_, "%p: consumed=true %uB, emission interval, delay=%llu", this, bytes,
                             (unsigned long long)delay);
            return true;
        }
        if (level_ >= rate.capacity) {
            arm();
            restart = true;
        }
        level_ -= bytes;
        delay = level_ < chunk_size_ ? rate.interval : 0;
        SHAPER_DEBUG_LOG(log_subsystem_, "%p: consumed=false %uB, free space, delay=%llu", this, bytes,
                         (unsigned long long)delay);
    }
    if (restart)
        wait();
    return false;
}

void channel_t::give_back(uint32_t bytes)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    const rate_t& rate = current_rate();
    level_ = std::min(rate.capacity, level_ + bytes);
    SHAPER_DEBUG_LOG(log_subsystem_, "%p: got back %uB", this, bytes);
}

void channel_t::set_chunk_size(uint32_t chunk_size)
{
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        default_rate_ = make_rate(default_rate_.bandwidth, chunk_size);
        for (auto& rate : schedule_)
            rate = make_rate(rate.bandwidth, chunk_size, rate.map);
        chunk_size_ = chunk_size;
        current_ = nullptr;
        current_point_ = -1;
        current_rate();
        arm();
    }
    wait();
}

void channel_t::set_bandwidths(const bandwidths_t& group)
{
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        build_rates(group);
        current_rate();
        arm();
    }
    wait();
}

void channel_t::emit_tokens(const boost::system::error_code& ec)
{
    if (ec) {
        SHAPER_DEBUG_LOG(log_subsystem_, "%p: emit tokens error=%s", this, ec.message().c_str());
        return;
    }
    bool more;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        const rate_t& rate = current_rate();
        arm();
        level_ = std::min(rate.capacity, level_ + rate.tokens);
        SHAPER_DEBUG_LOG(log_subsystem_, "%p: emit tokens bucket=%lluB, interval %llu", this,
                         (unsigned long long)level_, (unsigned long long)rate.interval);
        more = level_ < rate.capacity;
    }
    if (more)
        wait();
}

uint64_t channel_t::level() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return level_;
}

uint32_t channel_t::chunk_size() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return chunk_size_;
}

}  // namespace network::proto::shaper
