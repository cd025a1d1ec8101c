#include "agent/base/retry_scheduler.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <limits>
#include <string>

#include "frame/log/agent_log.hpp"
#include "runtime/time/clocks.hpp"

namespace qe::utils {

namespace {

// The low 32 bits of the wall clock in nanoseconds, a valid minimal-standard
// seed (never 0).
std::uint32_t wall_clock_seed()
{
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::uint32_t seed = static_cast<std::uint32_t>(ns) % 2147483647u;
    return seed == 0 ? 1 : seed;
}

}  // namespace

retry_scheduler_t::retry_scheduler_t(boost::asio::io_context& io, delegate_t& delegate)
    : wait_cancelled_(std::make_shared<bool>(false)), timer_(network::timers::make_steady(io.get_executor())),
      delegate_(delegate), generator_(wall_clock_seed())
{
}

retry_scheduler_t::~retry_scheduler_t() { cancel(); }

void retry_scheduler_t::mark_attempt() { last_attempt_ns_ = runtime::uptime_ns(); }

void retry_scheduler_t::on_failure()
{
    constexpr std::int64_t long_success_ns = std::chrono::nanoseconds(long_success).count();
    if (last_attempt_ns_ != 0 && runtime::uptime_ns() - last_attempt_ns_ > long_success_ns) {
        step_ = 0;
    } else if (step_ < 2) {
        ++step_;
    } else {
        const std::uint64_t grown = std::uint64_t{step_} + step_ / 2;
        step_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, std::numeric_limits<std::uint32_t>::max()));
    }
    last_attempt_ns_ = 0;
}

std::chrono::nanoseconds retry_scheduler_t::next_delay()
{
    const std::uint32_t spread = 100 + std::uniform_int_distribution<int>(-50, 50)(generator_);
    if (step_ >= std::numeric_limits<std::uint32_t>::max() / spread)
        return max_delay;
    return std::min(std::chrono::milliseconds(std::uint64_t{step_} * spread), max_delay);
}

void retry_scheduler_t::schedule()
{
    cancel();
    const auto delay = next_delay();
    cf_log(cf_log_t::Debug, [&] {
        return "Next retry in " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
               " ms";
    });
    wait_cancelled_ = std::make_shared<bool>(false);
    timer_->expires_after(delay.count() / 10);
    timer_->async_wait([this, cancelled = wait_cancelled_](const boost::system::error_code& error) {
        // A flag set means the wait was cancelled or replaced, and `this` may
        // be gone: nothing else is touched then.
        if (*cancelled || error == boost::asio::error::operation_aborted)
            return;
        if (error)
            throw boost::system::system_error(error, "Retry scheduler timer");
        delegate_.on_retry();
    });
}

void retry_scheduler_t::cancel()
{
    timer_->cancel();
    *wait_cancelled_ = true;
}

}  // namespace qe::utils
