#pragma once
// Simulated time for tests of anything built on the network timers.
//
// While a manual_time object lives, the runtime's clock source is a manual
// clock (wall clock and uptime start at their current readings and then move
// only by advance), and the I/O context's reactor looks at that clock at least
// once a millisecond. A wait of 60 seconds therefore ends within about a
// millisecond of real time after advance() has passed its expiry:
//
//   network::timers::manual_time time;           // before the timers are armed
//   auto t = network::timers::make_steady(io.get_executor());
//   t->expires_after(runtime::seconds(60));
//   t->async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
//   time.advance(runtime::seconds(60));
//   EXPECT_TRUE(network::timers::run_until(io, [&] { return fired; }));
//
// Wall-clock readings (runtime::timestamp_t::now, and so expires_at) move with
// it. Install one at a time, from the test's thread; other threads may read the
// clock meanwhile.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "runtime/time/clocks.hpp"

namespace network::timers {

class manual_time {
public:
    manual_time();
    ~manual_time();
    manual_time(const manual_time&) = delete;
    manual_time& operator=(const manual_time&) = delete;

    // Moves wall clock and uptime forward by `ticks` (10 ns).
    void advance(int64_t ticks) { clock_.advance_ns(ticks * 10); }
    void advance(std::chrono::nanoseconds d) { clock_.advance_ns(d.count()); }
    // The clock itself, e.g. to step the wall clock alone.
    runtime::manual_clock_t& clock() noexcept { return clock_; }

private:
    runtime::manual_clock_t clock_;
    runtime::scoped_clock_source_t installed_;
    int64_t previous_cap_;
};

// Runs handlers of `io` until `done()` holds or `limit` of real time has
// passed; returns done(). Restarts the context when it runs out of work.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace network::timers
