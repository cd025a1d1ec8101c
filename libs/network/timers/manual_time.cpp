#include "network/timers/manual_time.hpp"

#include <thread>

#include "network/timers/steady.hpp"

namespace network::timers {

namespace {

constexpr int64_t reactor_wait_cap_ns = 1000000;

int64_t reading_ns(bool (runtime::clock_source_t::*read)(timespec&) const)
{
    timespec ts{};
    (runtime::clock_source().*read)(ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

manual_time::manual_time()
    : clock_(reading_ns(&runtime::clock_source_t::realtime), reading_ns(&runtime::clock_source_t::uptime)),
      installed_(clock_), previous_cap_(impl::wait_cap_ns.exchange(reactor_wait_cap_ns))
{
}

manual_time::~manual_time() { impl::wait_cap_ns.store(previous_cap_); }

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (io.stopped())
            io.restart();
        if (io.run_one_for(std::chrono::milliseconds(1)) == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

}  // namespace network::timers
