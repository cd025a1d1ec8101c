#pragma once
// The clocks behind every time reading of the runtime: wall clock, uptime,
// thread and process CPU time. They come from one replaceable source, so that
// tests can drive time-dependent code without waiting for real time.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace runtime {

// The operating system's clocks. Each reader returns false when the clock
// cannot be read. Derived sources must be safe to call from any thread.
class clock_source_t {
public:
    virtual ~clock_source_t() = default;

    virtual bool realtime(timespec& out) const;                      // CLOCK_REALTIME
    virtual bool uptime(timespec& out) const;                        // time since boot, monotonic
    virtual bool thread_cpu(timespec& out) const;                    // CPU time of the calling thread
    virtual bool process_cpu(timeval& user, timeval& system) const;  // getrusage(RUSAGE_SELF)
};

// The source in force: the system's unless one was installed.
const clock_source_t& clock_source() noexcept;

// Installs `source` (null restores the system's) and returns the previous
// one. The caller keeps the source alive while it is installed.
const clock_source_t* set_clock_source(const clock_source_t* source) noexcept;

// The CPU time of the calling thread in ticks of 10 ns; 0 when unreadable.
int64_t thread_cpu_ticks() noexcept;
// User plus system CPU time of the process in ticks; 0 when unreadable.
int64_t process_cpu_ticks() noexcept;
// The system uptime clock in nanoseconds.
int64_t uptime_ns() noexcept;

// A source whose wall clock and uptime move only when told: `advance` moves
// both by the same amount, as real time would. CPU clocks read as zero.
class manual_clock_t : public clock_source_t {
public:
    // `realtime_ns`: nanoseconds since 1970-01-01 UTC; `uptime_ns`: since boot.
    explicit manual_clock_t(int64_t realtime_ns = 0, int64_t uptime_ns = 0) noexcept
        : realtime_ns_(realtime_ns), uptime_ns_(uptime_ns)
    {
    }

    void advance_ns(int64_t ns) noexcept
    {
        realtime_ns_.fetch_add(ns, std::memory_order_relaxed);
        uptime_ns_.fetch_add(ns, std::memory_order_relaxed);
    }
    // Moves the wall clock alone, as when the system time is set.
    void set_realtime_ns(int64_t ns) noexcept { realtime_ns_.store(ns, std::memory_order_relaxed); }

    bool realtime(timespec& out) const override;
    bool uptime(timespec& out) const override;
    bool thread_cpu(timespec& out) const override;
    bool process_cpu(timeval& user, timeval& system) const override;

private:
    std::atomic<int64_t> realtime_ns_;
    std::atomic<int64_t> uptime_ns_;
};

// Installs a source for the lifetime of the object, then restores the one
// that was in force.
class scoped_clock_source_t {
public:
    explicit scoped_clock_source_t(const clock_source_t& source) noexcept : previous_(set_clock_source(&source)) {}
    ~scoped_clock_source_t() { set_clock_source(previous_); }
    scoped_clock_source_t(const scoped_clock_source_t&) = delete;
    scoped_clock_source_t& operator=(const scoped_clock_source_t&) = delete;

private:
    const clock_source_t* previous_;
};

}  // namespace runtime
