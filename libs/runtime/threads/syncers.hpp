#pragma once
// Lock and wait primitives with process-wide usage counters.
//
// Timeouts are signed counts of 10-ns ticks, deadlines wall-clock timestamps;
// `no_limit` as either waits without limit. Timed waits run against the
// monotonic clock, so stepping the wall clock neither stretches nor cuts them.

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "runtime/threads/atomic.hpp"
#include "runtime/time/timestamp.hpp"
#include "runtime/errors/exceptions.hpp"

namespace runtime::syncers {

constexpr int64_t no_limit = INT64_MAX;

namespace detail {
namespace mutex { extern uint64_t ctor, dtor, take, tried, free; }
namespace rmutex { extern uint64_t ctor, dtor, take, tried, free; }
namespace condvar { extern uint64_t ctor, dtor, take, tried, free; }
namespace event { extern uint64_t ctor, dtor, take, tried, free; }
namespace semaphore { extern uint64_t ctor, dtor, take, tried, free; }
namespace rwlock { extern uint64_t ctor, dtor, stake, xtake, stried, xtried, free; }
namespace spinlock { extern uint64_t ctor, dtor, take, tried, free; }
}  // namespace detail

// Logs the six summary lines through "Runtime" at NOTICE when that is shown.
void report_statistics();

template <typename L>
struct lock_traits;

// Holds a lock from construction until release() or destruction.
template <typename L>
class scoped_guard {
public:
    explicit scoped_guard(L& lock) : held(&lock) { lock_traits<L>::acquire(lock); }
    ~scoped_guard() { release(); }
    scoped_guard(const scoped_guard&) = delete;
    scoped_guard& operator=(const scoped_guard&) = delete;
    void release()
    {
        if (held) {
            L* lock = held;
            held = nullptr;
            lock_traits<L>::release(*lock);
        }
    }

private:
    L* held;
};

class mutex {
public:
    explicit mutex(bool counted = true);
    ~mutex();
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

    pthread_mutex_t* native() { return handle_; }

    using guard_t = scoped_guard<mutex>;

private:
    pthread_mutex_t* handle_;
    bool counted_;
};

class rmutex {
public:
    rmutex();
    ~rmutex();
    rmutex(const rmutex&) = delete;
    rmutex& operator=(const rmutex&) = delete;

    void lock();
    void unlock();
    bool try_lock();

private:
    pthread_mutex_t* handle_;
};

class condvar {
public:
    explicit condvar(bool counted = true, bool broadcast = false);
    ~condvar();
    condvar(const condvar&) = delete;
    condvar& operator=(const condvar&) = delete;

    void wait(mutex& locked);
    // True when woken, false on time-out. A timeout of zero or less times out at once.
    bool wait(mutex& locked, int64_t timeout);
    // A deadline already past returns true at once.
    bool wait_until(mutex& locked, const timestamp_t& deadline);
    // Wakes one waiter, or all of them for a broadcasting condition variable.
    void signal();

private:
    friend class event;
    friend class semaphore;
    friend class rwlock;
    // Waits until woken or the monotonic `deadline`; false on time-out.
    bool wait_deadline(mutex& locked, const struct timespec& deadline);
    void wait_raw(mutex& locked);

    pthread_cond_t* handle_;
    bool counted_;
    bool broadcast_;
};

class event {
public:
    explicit event(bool signalled = false, bool manual_reset = false);
    ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();
    void reset();
    bool try_wait();
    void wait();
    bool wait(int64_t timeout);
    bool wait_until(const timestamp_t& deadline);

private:
    struct block_t;
    bool consume_locked();
    block_t* block_;
};

class semaphore {
public:
    explicit semaphore(int32_t count = 0);
    ~semaphore();
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void post();
    bool try_wait();
    void wait();
    bool wait(int64_t timeout);
    bool wait_until(const timestamp_t& deadline);

private:
    struct block_t;
    block_t* block_;
};

class rwlock {
public:
    rwlock();
    ~rwlock();
    rwlock(const rwlock&) = delete;
    rwlock& operator=(const rwlock&) = delete;

    void lock_shared();
    void lock_exclusive();
    bool try_lock_shared();
    bool try_lock_exclusive();
    void unlock();

private:
    bool shared_allowed() const;

    mutex mutex_{false};
    condvar readers_{false, true};
    condvar writers_{false, false};
    int32_t readers_waiting_ = 0;
    int32_t writers_waiting_ = 0;
    int32_t state_ = 0;
};

enum class spinlock_mode_t { mutex, spinning, checking };

// Spinning with more than one processor unless disabled; checking only on top
// of spinning.
spinlock_mode_t choose_spinlock_mode(int cpus, bool disable, bool debug);

// Installs the operation set of later spinlocks and the preference of all
// read-write locks. The start-up calls it before any spinlock exists; each
// spinlock keeps the set that built it.
void configure(spinlock_mode_t mode, bool write_preferred);
spinlock_mode_t spinlock_mode();
bool write_preferred();

class spinlock {
public:
    spinlock();
    ~spinlock();
    spinlock(const spinlock&) = delete;
    spinlock& operator=(const spinlock&) = delete;

    void take();
    bool try_take();
    void release();

    using guard_t = scoped_guard<spinlock>;

    struct ops_t;

private:
    friend struct spin_ops;
    const ops_t* ops_;
    std::atomic<uint32_t> word_{0};
    mutex* mutex_ = nullptr;
};

template <>
struct lock_traits<mutex> {
    static void acquire(mutex& m) { m.lock(); }
    static void release(mutex& m) { m.unlock(); }
};

template <>
struct lock_traits<spinlock> {
    static void acquire(spinlock& s) { s.take(); }
    static void release(spinlock& s) { s.release(); }
};

}  // namespace runtime::syncers

namespace runtime::wrapper {

// The lock type of the program's signal objects.
class mutex {
public:
    mutex() = default;
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    syncers::mutex mutex_{true};
};

}  // namespace runtime::wrapper
