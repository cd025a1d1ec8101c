#pragma once
// Simulated time for tests of anything built on the network timers.
//
// While a manual_time object lives, the runtime's clock source is a manual
// clock (wall clock and uptime start at their current readings and then move
// only by advance). advance() then runs, on the calling thread, what came due
// on each I/O context that run_until has run from that thread: the handlers of
// the timers that expired and whatever they post or arm for the new time, until
// nothing more is ready. A wait of 60 seconds therefore ends inside the advance
// that passes its expiry:
//
//   network::timers::manual_time time;           // before the timers are armed
//   auto t = network::timers::make_steady(io.get_executor());
//   t->expires_after(runtime::seconds(60));
//   t->async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
//   time.advance(runtime::seconds(60));
//   EXPECT_TRUE(network::timers::run_until(io, [&] { return fired; }));
//
// A context that other threads run (an io thread), or whose handler calls
// advance, is left to its runners: its reactor looks at the clock at least once
// a millisecond, so its due handlers run within about a millisecond of real
// time. A handler's exception leaves advance as it would leave run_until.
//
// Wall-clock readings (runtime::timestamp_t::now, and so expires_at) move with
// it. Install one at a time, from the test's thread; other threads may read the
// clock meanwhile.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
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

    // Moves wall clock and uptime forward by `ticks` (10 ns), then runs what
    // came due on the contexts this thread drives.
    void advance(int64_t ticks) { advance(std::chrono::nanoseconds(ticks * 10)); }
    void advance(std::chrono::nanoseconds d);
    // The clock itself, e.g. to step the wall clock alone; a step made here
    // runs no handler.
    runtime::manual_clock_t& clock() noexcept { return clock_; }

private:
    runtime::manual_clock_t clock_;
    runtime::scoped_clock_source_t installed_;
    int64_t previous_cap_;
};

// Runs on this thread what is due on `io` at the clock's present reading: the
// handlers of the timers that expired and whatever they post or arm for that
// reading, until nothing more is ready (or 64 rounds of it, for a context that
// never runs out of work). Returns 0 at once when called from one of `io`'s
// handlers. The number of handlers run.
size_t run_due(boost::asio::io_context& io);

// Runs handlers of `io` until `done()` holds or `limit` of real time has
// passed; returns done(). Restarts the context when it runs out of work. While
// a manual_time lives, later advances on this thread run `io`'s due handlers.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace network::timers
