#include "runtime/threads/syncers.hpp"

#include <cerrno>
#include <ctime>
#include <immintrin.h>
#include <sched.h>
#include <string>

#include "runtime/system/sysids.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/numbers.hpp"

using exceptions_namespace::condvar_exception;
using exceptions_namespace::mutex_exception;
using exceptions_namespace::spinlock_exception;

namespace runtime::syncers {

namespace detail {
namespace mutex { uint64_t ctor, dtor, take, tried, free; }
namespace rmutex { uint64_t ctor, dtor, take, tried, free; }
namespace condvar { uint64_t ctor, dtor, take, tried, free; }
namespace event { uint64_t ctor, dtor, take, tried, free; }
namespace semaphore { uint64_t ctor, dtor, take, tried, free; }
namespace rwlock { uint64_t ctor, dtor, stake, xtake, stried, xtried, free; }
namespace spinlock { uint64_t ctor, dtor, take, tried, free; }
}  // namespace detail

namespace {

namespace cnt = runtime::syncers::detail;

[[noreturn]] void raise_mutex_error(const char* operation, int code)
{
    switch (code) {
    case EDEADLK:
        mutex_exception::raise("%s", "the mutex is already locked by the calling thread");
    case EINVAL:
        mutex_exception::raise("%s", "the mutex has not been properly initialized");
    case EPERM:
        mutex_exception::raise("%s", "the calling thread does not own the mutex");
    default:
        mutex_exception::raise("unknown mutex '%s' error #%d", operation, code);
    }
}

pthread_mutex_t* new_platform_mutex(int type)
{
    auto* handle = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, type);
    const int rc = pthread_mutex_init(handle, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete handle;
        raise_mutex_error("init", rc);
    }
    return handle;
}

void delete_platform_mutex(pthread_mutex_t* handle)
{
    pthread_mutex_destroy(handle);
    delete handle;
}

// Locking shared by both mutex kinds; counters are advanced before the call.
void lock_platform(pthread_mutex_t* handle, uint64_t* take)
{
    atomic_inc64(take);
    if (const int rc = pthread_mutex_lock(handle))
        raise_mutex_error("lock", rc);
}

void unlock_platform(pthread_mutex_t* handle, uint64_t* free)
{
    atomic_inc64(free);
    if (const int rc = pthread_mutex_unlock(handle))
        raise_mutex_error("unlock", rc);
}

bool try_lock_platform(pthread_mutex_t* handle, uint64_t* take, uint64_t* tried)
{
    const int rc = pthread_mutex_trylock(handle);
    if (rc == EBUSY) {
        atomic_inc64(tried);
        return false;
    }
    if (rc != 0)
        raise_mutex_error("try lock", rc);
    atomic_inc64(take);
    return true;
}

constexpr int64_t ticks_per_second = 100000000;

// The monotonic clock `timeout` ticks from now; a negative timeout is now.
struct timespec monotonic_deadline(int64_t timeout)
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (timeout <= 0)
        return ts;
    ts.tv_sec += static_cast<time_t>(timeout / ticks_per_second);
    ts.tv_nsec += static_cast<long>((timeout % ticks_per_second) * 10);
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_nsec -= 1000000000L;
        ++ts.tv_sec;
    }
    return ts;
}

// Ticks from now until `deadline` (wall clock); negative when it has passed.
int64_t ticks_until(const timestamp_t& deadline) { return deadline.value - timestamp_t::now().value; }

// Deadline waits of events and semaphores: a deadline already past is a
// failed try without waiting.
template <typename Waitable>
bool wait_until_deadline(Waitable& waitable, const timestamp_t& deadline, uint64_t* tried)
{
    if (deadline.value == no_limit) {
        waitable.wait();
        return true;
    }
    const int64_t remaining = ticks_until(deadline);
    if (remaining < 0) {
        atomic_inc64(tried);
        return false;
    }
    return waitable.wait(remaining);
}

std::atomic<spinlock_mode_t> g_mode{spinlock_mode_t::mutex};
std::atomic<bool> g_write_preferred{false};

void spin_pause(unsigned& attempts)
{
    constexpr unsigned spins_before_yield = 128;
    if (++attempts < spins_before_yield)
        _mm_pause();
    else
        sched_yield();
}

}  // namespace

// ---- mutex ----

mutex::mutex(bool counted) : handle_(new_platform_mutex(PTHREAD_MUTEX_NORMAL)), counted_(counted)
{
    if (counted_)
        atomic_inc64(&cnt::mutex::ctor);
}

mutex::~mutex()
{
    if (counted_)
        atomic_inc64(&cnt::mutex::dtor);
    delete_platform_mutex(handle_);
}

void mutex::lock() { lock_platform(handle_, &cnt::mutex::take); }
void mutex::unlock() { unlock_platform(handle_, &cnt::mutex::free); }
bool mutex::try_lock() { return try_lock_platform(handle_, &cnt::mutex::take, &cnt::mutex::tried); }

rmutex::rmutex() : handle_(new_platform_mutex(PTHREAD_MUTEX_RECURSIVE)) { atomic_inc64(&cnt::rmutex::ctor); }

rmutex::~rmutex()
{
    atomic_inc64(&cnt::rmutex::dtor);
    delete_platform_mutex(handle_);
}

void rmutex::lock() { lock_platform(handle_, &cnt::rmutex::take); }
void rmutex::unlock() { unlock_platform(handle_, &cnt::rmutex::free); }
bool rmutex::try_lock() { return try_lock_platform(handle_, &cnt::rmutex::take, &cnt::rmutex::tried); }

// ---- condition variable ----

condvar::condvar(bool counted, bool broadcast) : handle_(new pthread_cond_t), counted_(counted), broadcast_(broadcast)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(handle_, &attr);
    pthread_condattr_destroy(&attr);
    if (counted_)
        atomic_inc64(&cnt::condvar::ctor);
}

condvar::~condvar()
{
    if (counted_)
        atomic_inc64(&cnt::condvar::dtor);
    pthread_cond_destroy(handle_);
    delete handle_;
}

void condvar::wait_raw(mutex& locked) { pthread_cond_wait(handle_, locked.native()); }

void condvar::wait(mutex& locked)
{
    atomic_inc64(&cnt::condvar::take);
    wait_raw(locked);
}

bool condvar::wait_deadline(mutex& locked, const struct timespec& deadline)
{
    for (;;) {
        const int rc = pthread_cond_timedwait(handle_, locked.native(), &deadline);
        if (rc == 0)
            return true;
        if (rc == ETIMEDOUT)
            return false;
        if (rc != EINTR)
            condvar_exception::raise("unknown condvar 'timed wait' error #%d", rc);
    }
}

bool condvar::wait(mutex& locked, int64_t timeout)
{
    if (timeout == no_limit) {
        wait(locked);
        return true;
    }
    const bool woken = wait_deadline(locked, monotonic_deadline(timeout));
    atomic_inc64(woken ? &cnt::condvar::take : &cnt::condvar::tried);
    return woken;
}

bool condvar::wait_until(mutex& locked, const timestamp_t& deadline)
{
    if (deadline.value == no_limit) {
        wait(locked);
        return true;
    }
    const int64_t remaining = ticks_until(deadline);
    if (remaining < 0) {
        atomic_inc64(&cnt::condvar::take);
        return true;
    }
    return wait(locked, remaining);
}

void condvar::signal()
{
    atomic_inc64(&cnt::condvar::free);
    if (broadcast_)
        pthread_cond_broadcast(handle_);
    else
        pthread_cond_signal(handle_);
}

// ---- event ----

struct event::block_t {
    mutex lock{false};
    condvar wake{false, false};
    bool signalled;
    bool manual_reset;
};

event::event(bool signalled, bool manual_reset) : block_(new block_t)
{
    block_->signalled = signalled;
    block_->manual_reset = manual_reset;
    atomic_inc64(&cnt::event::ctor);
}

event::~event()
{
    atomic_inc64(&cnt::event::dtor);
    delete block_;
}

bool event::consume_locked()
{
    if (!block_->signalled)
        return false;
    if (!block_->manual_reset)
        block_->signalled = false;
    return true;
}

void event::set()
{
    atomic_inc64(&cnt::event::free);
    mutex::guard_t guard(block_->lock);
    block_->signalled = true;
    block_->wake.signal();
}

void event::reset()
{
    mutex::guard_t guard(block_->lock);
    block_->signalled = false;
}

bool event::try_wait()
{
    mutex::guard_t guard(block_->lock);
    const bool got = consume_locked();
    atomic_inc64(got ? &cnt::event::take : &cnt::event::tried);
    return got;
}

void event::wait()
{
    atomic_inc64(&cnt::event::take);
    mutex::guard_t guard(block_->lock);
    while (!block_->signalled)
        block_->wake.wait_raw(block_->lock);
    consume_locked();
}

bool event::wait(int64_t timeout)
{
    if (timeout == no_limit) {
        wait();
        return true;
    }
    const struct timespec deadline = monotonic_deadline(timeout);
    mutex::guard_t guard(block_->lock);
    bool got = consume_locked();
    while (!got && block_->wake.wait_deadline(block_->lock, deadline))
        got = consume_locked();
    got = got || consume_locked();
    atomic_inc64(got ? &cnt::event::take : &cnt::event::tried);
    return got;
}

bool event::wait_until(const timestamp_t& deadline) { return wait_until_deadline(*this, deadline, &cnt::event::tried); }

// ---- semaphore ----

struct semaphore::block_t {
    mutex lock{false};
    condvar wake{false, false};
    int32_t count;
};

semaphore::semaphore(int32_t count) : block_(new block_t)
{
    block_->count = count;
    atomic_inc64(&cnt::semaphore::ctor);
}

semaphore::~semaphore()
{
    atomic_inc64(&cnt::semaphore::dtor);
    delete block_;
}

void semaphore::post()
{
    atomic_inc64(&cnt::semaphore::free);
    mutex::guard_t guard(block_->lock);
    ++block_->count;
    block_->wake.signal();
}

bool semaphore::try_wait()
{
    mutex::guard_t guard(block_->lock);
    const bool got = block_->count > 0;
    if (got)
        --block_->count;
    atomic_inc64(got ? &cnt::semaphore::take : &cnt::semaphore::tried);
    return got;
}

void semaphore::wait()
{
    atomic_inc64(&cnt::semaphore::take);
    mutex::guard_t guard(block_->lock);
    while (block_->count <= 0)
        block_->wake.wait_raw(block_->lock);
    --block_->count;
}

bool semaphore::wait(int64_t timeout)
{
    if (timeout == no_limit) {
        wait();
        return true;
    }
    const struct timespec deadline = monotonic_deadline(timeout);
    mutex::guard_t guard(block_->lock);
    while (block_->count <= 0 && block_->wake.wait_deadline(block_->lock, deadline)) {
    }
    const bool got = block_->count > 0;
    if (got)
        --block_->count;
    atomic_inc64(got ? &cnt::semaphore::take : &cnt::semaphore::tried);
    return got;
}

bool semaphore::wait_until(const timestamp_t& deadline)
{
    return wait_until_deadline(*this, deadline, &cnt::semaphore::tried);
}

// ---- read-write lock ----

rwlock::rwlock() { atomic_inc64(&cnt::rwlock::ctor); }
rwlock::~rwlock() { atomic_inc64(&cnt::rwlock::dtor); }

bool rwlock::shared_allowed() const
{
    return state_ >= 0 && !(g_write_preferred.load(std::memory_order_relaxed) && writers_waiting_ > 0);
}

void rwlock::lock_shared()
{
    atomic_inc64(&cnt::rwlock::stake);
    mutex::guard_t guard(mutex_);
    while (!shared_allowed()) {
        ++readers_waiting_;
        readers_.wait_raw(mutex_);
        --readers_waiting_;
    }
    ++state_;
}

void rwlock::lock_exclusive()
{
    atomic_inc64(&cnt::rwlock::xtake);
    mutex::guard_t guard(mutex_);
    while (state_ != 0) {
        ++writers_waiting_;
        writers_.wait_raw(mutex_);
        --writers_waiting_;
    }
    state_ = -1;
}

bool rwlock::try_lock_shared()
{
    mutex::guard_t guard(mutex_);
    const bool got = shared_allowed();
    if (got)
        ++state_;
    atomic_inc64(got ? &cnt::rwlock::stake : &cnt::rwlock::stried);
    return got;
}

bool rwlock::try_lock_exclusive()
{
    mutex::guard_t guard(mutex_);
    const bool got = state_ == 0;
    if (got)
        state_ = -1;
    atomic_inc64(got ? &cnt::rwlock::xtake : &cnt::rwlock::xtried);
    return got;
}

void rwlock::unlock()
{
    atomic_inc64(&cnt::rwlock::free);
    enum { none, readers, writer } wake = none;
    {
        mutex::guard_t guard(mutex_);
        if (state_ > 0)
            --state_;
        else if (state_ == -1)
            state_ = 0;
        if (g_write_preferred.load(std::memory_order_relaxed)) {
            if (writers_waiting_ > 0)
                wake = state_ == 0 ? writer : none;
            else if (readers_waiting_ > 0)
                wake = readers;
        } else {
            if (readers_waiting_ > 0)
                wake = readers;
            else if (writers_waiting_ > 0 && state_ == 0)
                wake = writer;
        }
    }
    if (wake == readers)
        readers_.signal();
    else if (wake == writer)
        writers_.signal();
}

// ---- spinlock ----

struct spinlock::ops_t {
    void (*construct)(spinlock&);
    void (*destroy)(spinlock&);
    void (*take)(spinlock&);
    void (*release)(spinlock&);
    bool (*try_take)(spinlock&);
};

struct spin_ops {
    static void construct_mutex(spinlock& s)
    {
        s.mutex_ = new mutex(true);
        atomic_inc64(&cnt::spinlock::ctor);
    }
    static void destroy_mutex(spinlock& s)
    {
        delete s.mutex_;
        atomic_inc64(&cnt::spinlock::dtor);
    }
    static void take_mutex(spinlock& s)
    {
        s.mutex_->lock();
        atomic_inc64(&cnt::spinlock::take);
    }
    static void release_mutex(spinlock& s)
    {
        s.mutex_->unlock();
        atomic_inc64(&cnt::spinlock::free);
    }
    static bool try_take_mutex(spinlock& s)
    {
        const bool got = s.mutex_->try_lock();
        atomic_inc64(got ? &cnt::spinlock::take : &cnt::spinlock::tried);
        return got;
    }

    static void construct_spin(spinlock& s)
    {
        s.word_.store(0, std::memory_order_relaxed);
        atomic_inc64(&cnt::spinlock::ctor);
    }
    static void destroy_spin(spinlock&) { atomic_inc64(&cnt::spinlock::dtor); }

    // Test and test-and-set from 0 to `value`.
    static void acquire(spinlock& s, uint32_t value)
    {
        unsigned attempts = 0;
        for (;;) {
            uint32_t expected = 0;
            if (s.word_.compare_exchange_weak(expected, value, std::memory_order_acquire, std::memory_order_relaxed))
                return;
            while (s.word_.load(std::memory_order_relaxed) != 0)
                spin_pause(attempts);
        }
    }
    static bool try_acquire(spinlock& s, uint32_t value)
    {
        uint32_t expected = 0;
        const bool got =
            s.word_.compare_exchange_strong(expected, value, std::memory_order_acquire, std::memory_order_relaxed);
        atomic_inc64(got ? &cnt::spinlock::take : &cnt::spinlock::tried);
        return got;
    }

    static void take_spin(spinlock& s)
    {
        acquire(s, 1);
        atomic_inc64(&cnt::spinlock::take);
    }
    static void release_spin(spinlock& s)
    {
        uint32_t expected = 1;
        if (!s.word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
            spinlock_exception::raise("%s", "not locked spinlock");
        atomic_inc64(&cnt::spinlock::free);
    }
    static bool try_take_spin(spinlock& s) { return try_acquire(s, 1); }

    static void take_checked(spinlock& s)
    {
        const uint32_t self = utilities::sysids::thread_id();
        if (s.word_.load(std::memory_order_relaxed) == self)
            spinlock_exception::raise("%s", "recursive spinlock lock");
        acquire(s, self);
        atomic_inc64(&cnt::spinlock::take);
    }
    static void release_checked(spinlock& s)
    {
        const uint32_t self = utilities::sysids::thread_id();
        uint32_t expected = self;
        if (!s.word_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
            spinlock_exception::raise("owner of this spinlock is %lu, not current %lu",
                                      static_cast<unsigned long>(expected), static_cast<unsigned long>(self));
        atomic_inc64(&cnt::spinlock::free);
    }
    static bool try_take_checked(spinlock& s)
    {
        const uint32_t self = utilities::sysids::thread_id();
        if (s.word_.load(std::memory_order_relaxed) == self)
            spinlock_exception::raise("%s", "recursive spinlock try_lock");
        return try_acquire(s, self);
    }
};

namespace {

const spinlock::ops_t mutex_ops{spin_ops::construct_mutex, spin_ops::destroy_mutex, spin_ops::take_mutex,
                                spin_ops::release_mutex, spin_ops::try_take_mutex};
const spinlock::ops_t spinning_ops{spin_ops::construct_spin, spin_ops::destroy_spin, spin_ops::take_spin,
                                   spin_ops::release_spin, spin_ops::try_take_spin};
const spinlock::ops_t checking_ops{spin_ops::construct_spin, spin_ops::destroy_spin, spin_ops::take_checked,
                                   spin_ops::release_checked, spin_ops::try_take_checked};

const spinlock::ops_t* ops_of(spinlock_mode_t mode)
{
    switch (mode) {
    case spinlock_mode_t::spinning:
        return &spinning_ops;
    case spinlock_mode_t::checking:
        return &checking_ops;
    case spinlock_mode_t::mutex:
        break;
    }
    return &mutex_ops;
}

}  // namespace

spinlock_mode_t choose_spinlock_mode(int cpus, bool disable, bool debug)
{
    if (cpus <= 1 || disable)
        return spinlock_mode_t::mutex;
    return debug ? spinlock_mode_t::checking : spinlock_mode_t::spinning;
}

void configure(spinlock_mode_t mode, bool write_preferred)
{
    g_mode.store(mode, std::memory_order_relaxed);
    g_write_preferred.store(write_preferred, std::memory_order_relaxed);
}

spinlock_mode_t spinlock_mode() { return g_mode.load(std::memory_order_relaxed); }
bool write_preferred() { return g_write_preferred.load(std::memory_order_relaxed); }

spinlock::spinlock() : ops_(ops_of(g_mode.load(std::memory_order_relaxed))) { ops_->construct(*this); }
spinlock::~spinlock() { ops_->destroy(*this); }
void spinlock::take() { ops_->take(*this); }
bool spinlock::try_take() { return ops_->try_take(*this); }
void spinlock::release() { ops_->release(*this); }

// ---- report ----

void report_statistics()
{
    const logging::handle_t handle = logging::is_logged(logging::SS_RUNTIME, logging::LL_NOTICE);
    if (!handle)
        return;
    auto decimal = [](uint64_t value) {
        std::string text;
        append_dec(static_cast<unsigned long long>(value), text);
        return text;
    };
    auto n = [&](const uint64_t& counter) { return decimal(atomic_load64(&counter)); };
    auto diff = [&](const uint64_t& a, const uint64_t& b) { return decimal(atomic_load64(&a) - atomic_load64(&b)); };
    logging::message(handle, "Spinlock: %s total, %s locks, %s tries; %s existing, %s locked now",
                     n(cnt::spinlock::ctor).c_str(), n(cnt::spinlock::take).c_str(), n(cnt::spinlock::tried).c_str(),
                     diff(cnt::spinlock::ctor, cnt::spinlock::dtor).c_str(), diff(cnt::spinlock::take, cnt::spinlock::free).c_str());
    logging::message(handle, "Mutex: %s total, %s locks, %s tries; %s existing, %s locked now",
                     n(cnt::mutex::ctor).c_str(), n(cnt::mutex::take).c_str(), n(cnt::mutex::tried).c_str(),
                     diff(cnt::mutex::ctor, cnt::mutex::dtor).c_str(), diff(cnt::mutex::take, cnt::mutex::free).c_str());
    logging::message(handle, "Condvar: %s existing; %s total, %s signals, %s waits, %s tries",
                     diff(cnt::condvar::ctor, cnt::condvar::dtor).c_str(), n(cnt::condvar::ctor).c_str(), n(cnt::condvar::free).c_str(),
                     n(cnt::condvar::take).c_str(), n(cnt::condvar::tried).c_str());
    logging::message(handle, "Event: %s existing; %s total, %s signals, %s waits, %s tries",
                     diff(cnt::event::ctor, cnt::event::dtor).c_str(), n(cnt::event::ctor).c_str(), n(cnt::event::free).c_str(),
                     n(cnt::event::take).c_str(), n(cnt::event::tried).c_str());
    logging::message(handle, "Semaphore: %s existing; %s total, %s posts, %s waits, %s tries",
                     diff(cnt::semaphore::ctor, cnt::semaphore::dtor).c_str(), n(cnt::semaphore::ctor).c_str(),
                     n(cnt::semaphore::free).c_str(), n(cnt::semaphore::take).c_str(), n(cnt::semaphore::tried).c_str());
    logging::message(handle,
                     "R/W Lock: %s existing; %s total, %s signals, %s s-waits, %s x-waits, %s s-tries, %s x-tries",
                     diff(cnt::rwlock::ctor, cnt::rwlock::dtor).c_str(), n(cnt::rwlock::ctor).c_str(), n(cnt::rwlock::free).c_str(),
                     n(cnt::rwlock::stake).c_str(), n(cnt::rwlock::xtake).c_str(), n(cnt::rwlock::stried).c_str(),
                     n(cnt::rwlock::xtried).c_str());
}

}  // namespace runtime::syncers
