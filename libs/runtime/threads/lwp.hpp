#pragma once
// The runtime's own threads: a thread object that runs a body on a system
// thread with the configured stack size and its name set, optionally as a
// numbered member of a named group; a registry of every live thread object;
// a collector that joins ended group members in the background; and the
// running-threads and stack-size reports.
//
// Thread objects are shared: start() returns a shared reference; a member
// also stays referenced by its group until it ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/log/logging.hpp"
#include "runtime/start/static_slot.hpp"

namespace runtime {

class runnable_t;

namespace runnable {
extern std::atomic<uint32_t> last_serial;
extern thread_local runnable_t* self;
extern const std::string default_name;  // "noname"
// Run by every ending runtime thread (and adopted thread); empty by default.
extern std::function<void()>& exit_hook;
extern static_slot_t<std::function<void()>> exit_hook_slot;
}  // namespace runnable

// Every runtime thread object derives from this (virtual base). Construction
// registers the object, destruction removes it.
class runnable_t {
public:
    runnable_t();
    runnable_t(const runnable_t&) = delete;
    runnable_t& operator=(const runnable_t&) = delete;
    virtual ~runnable_t();
    virtual std::string kind() const = 0;

    // Its handle is the calling thread's.
    bool is_current() const;

    static runnable_t* current();
    static const std::string& current_name();
    static std::string current_kind();
    // Called under the registry lock for every registered object; an empty
    // function throws std::bad_function_call.
    static void for_each(const std::function<void(runnable_t&)>& fn);
    // "<kind>#<pid>/<tid> <name>" per object, the name quoted when it has a blank
    // (each object's lock is taken while it is read).
    static std::vector<std::string> running_list();

    // Adopts a thread that the runtime did not start, for the scope's lifetime:
    // sets the current object and its ids; leaving runs the exit hook.
    class adopt_t {
    public:
        explicit adopt_t(runnable_t& object);
        adopt_t(const adopt_t&) = delete;
        adopt_t& operator=(const adopt_t&) = delete;
        ~adopt_t();
    };

    static constexpr uintptr_t no_handle = ~uintptr_t{0};

protected:
    // Leaves the registry (idempotent); a derived destructor calls it first so
    // that no registry walk sees a half-destroyed object.
    void unregister() noexcept;

public:

    std::string name = runnable::default_name;
    std::mutex lock;  // serialises start-up and exit with the creator
    std::atomic<uint32_t> thread_id{0};
    std::atomic<uintptr_t> handle{0};  // platform handle; no_handle when creation failed
    std::atomic<uint32_t> process_id{0};
    uint32_t serial;
};

class thread_group_t;

class lwp_t : public virtual runnable_t {
public:
    using body_t = std::function<void()>;
    using kind_fn_t = std::function<std::string()>;

    // The new, already running thread. A group member is named
    // "<short name>:<n>" and joinable; a thread started by name is detached.
    // Raises lwp_exception when the system cannot create the thread.
    static std::shared_ptr<lwp_t> start(const thread_group_t& group, body_t body, kind_fn_t kind = {});
    static std::shared_ptr<lwp_t> start(const char* name, body_t body, kind_fn_t kind = {});

    // True once the thread ended and was joined (timeout in 10-ns ticks,
    // INT64_MAX for no limit). A detached thread: false with errno EINVAL.
    // Joining oneself raises BUG_exception "joining self".
    virtual bool join(int64_t timeout) = 0;
};

namespace lwp {

struct group_t;
class impl;

namespace stat {
extern uint64_t ctor, dtor, joined, collected;
}

// Bytes; ZRVCSD_THREAD_STACK_SIZE at start (K, M, G suffixes), default
// 524,288, at least 65,536.
extern size_t stack_size;
size_t stack_size_from(const char* text);

// Sleeps `ticks` 10-ns ticks, resuming after interruptions.
void sleep(int64_t ticks);

void report_threads(logging::handle_t handle);
void report_stack_size(logging::handle_t handle);

struct group_statistics_t {
    uint32_t running = 0;
    uint32_t all = 0;  // ended plus running
    uint64_t totals[4] = {};
};

// Joins ended group members in the background (one per process at most).
class gc_t {
public:
    gc_t();
    ~gc_t();
    static void start();
    void stop();

    void run();
    // Appends an ended member unless the collector is stopping; false when not taken.
    bool take(std::shared_ptr<impl> thread);

    std::shared_ptr<lwp_t> thread;
    std::mutex mutex;
    std::vector<std::shared_ptr<impl>> pending;
    std::condition_variable wakeup;
    bool stop_requested = false;
    std::atomic<bool> stopped{false};
    std::atomic<bool> verbose{true};
};

extern std::atomic<std::shared_ptr<gc_t>> g_gc;

}  // namespace lwp

// A counted handle to a shared group record; groups with the same short name
// share one record (the later long name is discarded). The last handle to go
// joins every running member.
class thread_group_t {
public:
    thread_group_t(const std::string& short_name, const std::string& long_name);
    thread_group_t(const thread_group_t& other);
    thread_group_t& operator=(const thread_group_t& other);
    ~thread_group_t();

    const std::string& short_name() const;
    const std::string& long_name() const;
    void join_all() const;
    lwp::group_statistics_t statistics() const;

    // Every group in short-name order.
    static void for_each(const std::function<void(const thread_group_t&)>& fn);

    lwp::group_t* record() const { return group_; }

private:
    explicit thread_group_t(lwp::group_t* record);
    lwp::group_t* group_;
};

}  // namespace runtime
