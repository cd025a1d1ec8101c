#pragma once
// Process-wide state of the runtime log, shared by its source files.

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "runtime/log/logger.hpp"
#include "runtime/threads/lwp.hpp"

namespace runtime::logging::impl {

struct subsystems {
    syncers::spinlock lock;
    std::map<subsystem_t, std::string> names;
    std::map<lstr_t, subsystem_t> handles;  // views of the strings in `names`
    uint32_t last = 0;
};

struct subsystem_parent {
    syncers::spinlock lock;
    std::map<subsystem_t, subsystem_t> parents;
};

// The bounded queue of the asynchronous delivery. Shared by the registry, the
// logging thread and producers, so that none of them frees it under another.
struct async_queue {
    explicit async_queue(int limit) : slots(limit), limit(limit) {}

    syncers::semaphore slots;
    syncers::mutex mutex{true};
    syncers::condvar ready{true, false};
    std::list<std::unique_ptr<logger::param>> records;
    const int limit;
    // Set once the logging thread has ended; producers then deliver themselves.
    std::atomic<bool> closed{false};
    std::atomic<int> waiting{0};
};

struct async_thread {
    std::shared_ptr<lwp_t> thread;
};

struct error_entry {
    std::string text;
    uint32_t kind;
};

struct loggers {
    loggers();

    decision_cache_t& cache = data::decisions;
    syncers::mutex mutex{true};
    std::vector<std::shared_ptr<logger>> targets;
    std::shared_ptr<async_queue> queue;
    syncers::spinlock errors_lock;
    std::vector<error_entry> errors;
    syncers::spinlock notifiers_lock;
    std::vector<std::weak_ptr<error::if_notify_t>> notifiers;
    std::shared_ptr<async_thread> thread;
    std::atomic<bool> last_repeat{true};
    std::atomic<bool> repeat_verbose{false};
    std::atomic<bool> async_stopped{false};
    std::atomic<bool> no_targets{true};
    std::atomic<bool> stderr_covered{false};
    std::atomic<bool> async_aborted{false};

    static std::atomic<bool> s_in_dtor_;

    std::vector<std::shared_ptr<logger>> snapshot();
    // Recomputes the cache and the flags after the list changed; caller holds `mutex`.
    void targets_changed();
};

}  // namespace runtime::logging::impl

namespace runtime::logging::data {
// Built by the start-up, kept to process exit (torn down, never freed, so
// that late records find a registry without targets).
extern impl::subsystems* subsystems;
extern impl::subsystem_parent* parents;
extern impl::loggers* loggers;
extern uint32_t key_logger_info;
extern uint32_t key_logger_error;
// The group of the log's own threads, "Async logger" (members "log:1", ...).
extern thread_group_t* thrg_log;
}  // namespace runtime::logging::data

namespace runtime::logging::detail {

// Start-up steps of the log, in order, and the teardown at exit.
void build_registry();
void register_runtime_subsystems();
void shutdown_registry();

// Delivery of one record (queued or on the caller's thread), and to the
// targets now.
void log(std::unique_ptr<logger::param> record);
void dispatch(logger::param& record);
// Writes the pending "Last message repeated" note of a target being removed.
void flush_repeat_note(logger& target);
// Hands queued target failures to the subscribers.
void deliver_errors();
// The process part of a line header: the pid modulo 100,000 in five digits,
// then, past the first instance, a blank and the instance modulo 100 in two.
void append_process_field(std::string& line, uint32_t pid, uint32_t instance_number);
// Names in any target's pending levels, for the report at stop.
void report_unknown_subsystems();

}  // namespace runtime::logging::detail
