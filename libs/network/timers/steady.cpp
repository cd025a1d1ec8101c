#include "network/timers/steady.hpp"

#include "network/detail/handler_guard.hpp"
#include "network/start/statics.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/time/durations.hpp"

namespace network::timers {

namespace impl {

std::atomic<int64_t> wait_cap_ns{0};
bool stimer_debug = false;
bool ptimer_debug = false;

namespace {

using duration = steady_clock::duration;
using time_point = steady_clock::time_point;

duration capped(duration d)
{
    const int64_t cap = wait_cap_ns.load(std::memory_order_relaxed);
    return cap > 0 && d.count() > cap ? duration(cap) : d;
}

int64_t saturating_add(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t saturating_sub(int64_t a, int64_t b)
{
    int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return difference;
}

int64_t ticks_to_ns(int64_t ticks)
{
    int64_t ns;
    if (__builtin_mul_overflow(ticks, int64_t(10), &ns))
        return ticks > 0 ? INT64_MAX : INT64_MIN;
    return ns;
}

runtime::logging::handle_t debug_handle()
{
    return stimer_debug ? runtime::logging::is_logged(runtime::logging::SS_TMRDEBUG, runtime::logging::LL_ERROR) : 0;
}

const boost::asio::executor& checked(const boost::asio::executor& executor)
{
    if (!executor)
        throw boost::asio::bad_executor();
    return executor;
}

}  // namespace

duration wait_traits::to_wait_duration(const duration& d) { return capped(d); }

duration wait_traits::to_wait_duration(const time_point& t)
{
    return capped(duration(saturating_sub(t.time_since_epoch().count(), steady_clock::now().time_since_epoch().count())));
}

steady::steady(const boost::asio::executor& executor) : timer_(checked(executor)), executor_(executor)
{
    runtime::atomic_inc64(&stat::ctor);
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: ctor", static_cast<void*>(this));
}

steady::~steady()
{
    runtime::atomic_inc64(&stat::dtor);
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: dtor", static_cast<void*>(this));
    timer_.cancel();
}

size_t steady::arm(int64_t ticks)
{
    const int64_t now = steady_clock::now().time_since_epoch().count();
    return timer_.expires_at(time_point(duration(saturating_add(now, ticks_to_ns(ticks)))));
}

size_t steady::expires_after(const int64_t& ticks)
{
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: expires_after %s", static_cast<void*>(this),
                                  runtime::interval_text(ticks).c_str());
    return arm(ticks);
}

size_t steady::expires_at(const runtime::timestamp_t& when)
{
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: expires_at %s", static_cast<void*>(this), when.to_text(true).c_str());
    const runtime::timestamp_t now = runtime::timestamp_t::now();
    return arm(now >= when ? 0 : saturating_sub(when.value, now.value));
}

int64_t steady::expires_from_now()
{
    const int64_t left = saturating_sub(timer_.expiry().time_since_epoch().count(),
                                        steady_clock::now().time_since_epoch().count());
    return left > 0 ? left / 10 : 0;
}

runtime::timestamp_t steady::expiry()
{
    return runtime::timestamp_t(saturating_add(runtime::timestamp_t::now().value, expires_from_now()));
}

void steady::async_wait(handler_t handler)
{
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: async_wait", static_cast<void*>(this));
    runtime::atomic_inc64(&stat::wait);
    // The completion may run after this object is gone: it keeps only its address.
    timer_.async_wait([self = static_cast<const void*>(this),
                       handler = std::move(handler)](const boost::system::error_code& ec) {
        if (auto h = debug_handle())
            runtime::logging::message(h, "Steady %p: async_wait done '%s'", self, ec.message().c_str());
        if (!ec)
            runtime::atomic_inc64(&stat::done);
        network::detail::run_guarded("Timer handler has failed because of %s", [&] { handler(ec); });
    });
}

size_t steady::cancel()
{
    const size_t n = timer_.cancel();
    runtime::atomic_inc64(&stat::cancel);
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: cancel rc=%u", static_cast<void*>(this), static_cast<unsigned>(n));
    return n;
}

size_t steady::cancel(boost::system::error_code& ec)
{
    ec.clear();
    const size_t n = timer_.cancel();
    runtime::atomic_inc64(&stat::cancel);
    if (auto h = debug_handle())
        runtime::logging::message(h, "Steady %p: cancel rc=%u error=%s", static_cast<void*>(this),
                                  static_cast<unsigned>(n), ec.message().c_str());
    return n;
}

}  // namespace impl

sh_steady make_steady(const boost::asio::executor& executor) { return std::make_shared<impl::steady>(executor); }

const char* implementation_name() { return "ASIO"; }

}  // namespace network::timers
