#include "runtime/time/clocks.hpp"

#include <sys/resource.h>

#include "runtime/platform/uptime_clock.hpp"
#include "runtime/time/time_units.hpp"

namespace runtime {

namespace {

constexpr int64_t ns_per_second = 1000000000;
using time::ticks_per_second;

// Never destroyed: the log stamps records until the last exit handler ran.
const clock_source_t& system_source()
{
    static const clock_source_t* const source = new clock_source_t();
    return *source;
}

std::atomic<const clock_source_t*> installed{nullptr};

bool read_clock(clockid_t id, timespec& out)
{
    if (::clock_gettime(id, &out) == 0)
        return true;
    out = timespec{};
    return false;
}

timespec from_ns(int64_t ns)
{
    timespec out{};
    out.tv_sec = static_cast<time_t>(ns / ns_per_second);
    out.tv_nsec = static_cast<long>(ns % ns_per_second);
    if (out.tv_nsec < 0) {
        out.tv_nsec += ns_per_second;
        --out.tv_sec;
    }
    return out;
}

}  // namespace

bool clock_source_t::realtime(timespec& out) const { return read_clock(CLOCK_REALTIME, out); }
bool clock_source_t::uptime(timespec& out) const { return platform::read_uptime_clock(out); }
bool clock_source_t::thread_cpu(timespec& out) const { return read_clock(CLOCK_THREAD_CPUTIME_ID, out); }

bool clock_source_t::process_cpu(timeval& user, timeval& system) const
{
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return false;
    user = usage.ru_utime;
    system = usage.ru_stime;
    return true;
}

const clock_source_t& clock_source() noexcept
{
    const clock_source_t* source = installed.load(std::memory_order_acquire);
    return source ? *source : system_source();
}

const clock_source_t* set_clock_source(const clock_source_t* source) noexcept
{
    return installed.exchange(source, std::memory_order_acq_rel);
}

int64_t thread_cpu_ticks() noexcept
{
    timespec ts{};
    if (!clock_source().thread_cpu(ts))
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * ticks_per_second + ts.tv_nsec / 10;
}

int64_t process_cpu_ticks() noexcept
{
    timeval user{}, system{};
    if (!clock_source().process_cpu(user, system))
        return 0;
    return (static_cast<int64_t>(user.tv_sec) + system.tv_sec) * ticks_per_second +
        (static_cast<int64_t>(user.tv_usec) + system.tv_usec) * 100;
}

int64_t uptime_ns() noexcept
{
    timespec ts{};
    clock_source().uptime(ts);
    return static_cast<int64_t>(ts.tv_sec) * ns_per_second + ts.tv_nsec;
}

bool manual_clock_t::realtime(timespec& out) const
{
    out = from_ns(realtime_ns_.load(std::memory_order_relaxed));
    return true;
}

bool manual_clock_t::uptime(timespec& out) const
{
    out = from_ns(uptime_ns_.load(std::memory_order_relaxed));
    return true;
}

bool manual_clock_t::thread_cpu(timespec& out) const
{
    out = timespec{};
    return true;
}

bool manual_clock_t::process_cpu(timeval& user, timeval& system) const
{
    user = timeval{};
    system = timeval{};
    return true;
}

}  // namespace runtime
