#pragma once
// One-shot timers on the program's I/O context.
//
// Durations are signed 64-bit counts of runtime ticks (10 ns), absolute times
// runtime::timestamp_t. Timers measure time on impl::steady_clock, the
// runtime's uptime clock, which comes from the runtime's replaceable clock
// source: tests drive every timer through network::timers::manual_time
// (manual_time.hpp) instead of waiting.
//
//   auto t = network::timers::make_steady(io.get_executor());
//   t->expires_after(runtime::seconds(5));
//   t->async_wait([weak, t](const boost::system::error_code& ec) { ... });
//
// A cancelled or superseded wait completes with
// boost::asio::error::operation_aborted, an expired one with success. An
// exception thrown by a handler is logged on "Network" at ERROR and goes no
// further. A steady timer is used from one thread at a time; its handlers run
// on the thread that runs the I/O context.

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/time/clocks.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::timers {

namespace impl {

// The uptime clock of the runtime's clock source, in nanoseconds.
struct steady_clock {
    using rep = int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<steady_clock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(runtime::uptime_ns())); }
};

// Longest single wait of the reactor in nanoseconds; 0: no limit. Set while a
// manual clock drives the timers, so that the reactor looks at the clock again
// soon after the clock moves.
extern std::atomic<int64_t> wait_cap_ns;

struct wait_traits {
    static steady_clock::duration to_wait_duration(const steady_clock::duration& d);
    static steady_clock::duration to_wait_duration(const steady_clock::time_point& t);
};

using asio_timer_t = boost::asio::basic_waitable_timer<steady_clock, wait_traits, boost::asio::executor>;

// Debug switches ZRVCSD_NETWORK_STIMER_DEBUG and ZRVCSD_NETWORK_PTIMER_DEBUG,
// read once at start; their lines go to "Timer/Debug" at ERROR.
extern bool stimer_debug;
extern bool ptimer_debug;

}  // namespace impl

class steady {
public:
    using handler_t = std::function<void(const boost::system::error_code&)>;

    struct stat {
        inline static uint64_t ctor = 0;
        inline static uint64_t dtor = 0;
        inline static uint64_t wait = 0;    // async_wait calls
        inline static uint64_t done = 0;    // waits completed without error
        inline static uint64_t cancel = 0;  // cancel calls
    };

    virtual ~steady() = default;

    // Arms the timer `ticks` from now (saturating); pending waits complete as
    // cancelled. Returns how many were cancelled.
    virtual size_t expires_after(const int64_t& ticks) = 0;
    // Arms the timer for a wall-clock time, turned into a wait on the uptime
    // clock at this call (later wall-clock changes do not move it).
    virtual size_t expires_at(const runtime::timestamp_t& when) = 0;
    // Ticks until the expiry; 0 when it is not in the future.
    virtual int64_t expires_from_now() = 0;
    virtual runtime::timestamp_t expiry() = 0;
    // Queues a wait; waits complete in the order queued.
    virtual void async_wait(handler_t handler) = 0;
    virtual size_t cancel() = 0;
    // As cancel(); `ec` is cleared.
    virtual size_t cancel(boost::system::error_code& ec) = 0;
    virtual boost::asio::executor get_executor() = 0;
};

using sh_steady = std::shared_ptr<steady>;

namespace impl {

class steady final : public timers::steady {
public:
    // Throws boost::asio::bad_executor for an empty executor.
    explicit steady(const boost::asio::executor& executor);
    ~steady() override;
    steady(const steady&) = delete;
    steady& operator=(const steady&) = delete;

    size_t expires_after(const int64_t& ticks) override;
    size_t expires_at(const runtime::timestamp_t& when) override;
    int64_t expires_from_now() override;
    runtime::timestamp_t expiry() override;
    void async_wait(handler_t handler) override;
    size_t cancel() override;
    size_t cancel(boost::system::error_code& ec) override;
    boost::asio::executor get_executor() override { return executor_; }

private:
    size_t arm(int64_t ticks);

    asio_timer_t timer_;
    boost::asio::executor executor_;
};

}  // namespace impl

// One allocation for the timer and its control block.
sh_steady make_steady(const boost::asio::executor& executor);

// "ASIO": the mechanism the timers are built on.
const char* implementation_name();

}  // namespace network::timers
