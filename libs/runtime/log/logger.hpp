#pragma once
// Log targets: the level control every target carries, the record handed to
// targets, the abstract target and the descriptor, system-log and callback
// targets with their factories.

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "runtime/time/timestamp.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/syncers.hpp"

namespace runtime::logging {

namespace impl {

// The levels of one target: explicit levels per subsystem, levels waiting for
// a subsystem name to be registered, and the target's decision cache.
class control {
public:
    explicit control(const char* specification);
    virtual ~control() = default;
    control(const control&) = delete;
    control& operator=(const control&) = delete;

    // The key when this target shows it, else 0.
    handle_t check(uint32_t key);
    void reset(const char* specification);
    void set_level(subsystem_t subsystem, unsigned char level);
    void clear();
    void reset_cache();
    // Takes over `other`'s explicit levels, keeping per subsystem the higher one.
    void merge(control& other);
    std::string text();

    unsigned cached() const { return cache.decided(); }
    // Moves a pending entry for `name` (ignoring case) to `handle`.
    void resolve_pending(subsystem_t handle, const lstr_t& name);
    void collect_pending(std::set<std::string>& names);
    bool has_entries();
    uint8_t decision(uint32_t key) const { return cache.get(key); }

protected:
    syncers::spinlock lock;
    std::map<std::string, uint8_t> pending;
    std::map<subsystem_t, uint8_t> levels;
    decision_cache_t cache;
};

}  // namespace impl

class logger : public impl::control {
public:
    // One accepted record. `line` is built on demand by format() and kept.
    class param {
    public:
        param(std::string&& text, unsigned number, unsigned key, const localtime_t& time);

        // Builds `line` unless it was last built with the same switches.
        const std::string& format(bool with_time, bool with_header);

        std::string subsystem;
        lstr_t tag;
        lstr_t text;
        std::string thread;
        std::string line;
        localtime_t time;
        uint32_t thread_id;
        uint32_t number;
        uint32_t key;
        bool line_time = true;
        bool line_header = true;
        std::string owned;
    };

    logger(const char* specification, bool writes_stderr);
    ~logger() override = default;

    virtual void message(param& record) = 0;
    virtual std::string name() = 0;

    // Reports a failure of this target to the subscribers, at most five times.
    void post_failure(const std::string& text, unsigned kind);
    uint32_t failures() const { return failures_.load(std::memory_order_relaxed); }

    const bool writes_stderr;
    syncers::spinlock last_lock;
    std::string last;
    std::atomic<uint64_t> messages{0};
    std::atomic<uint32_t> repeats{1};
    bool with_time = false;
    bool with_header = true;

protected:
    std::atomic<uint32_t> failures_{0};
};

namespace impl {

// Writes each record's line and a line feed to a descriptor, whole lines
// without other records in between.
class fd : public logger {
public:
    fd(const char* specification, int descriptor, bool with_time, bool with_header);
    void message(param& record) override;
    std::string name() override;

protected:
    // Writes the record's line; its length plus one, or -1 after a failure.
    ssize_t write_record(param& record);

    // A derived target that owns its descriptor replaces it between writes.
    int fd_;

private:
    bool write_out(size_t& used);

    char buffer_[1024];
    syncers::mutex write_lock_{true};
};

class syslog : public logger {
public:
    syslog(const char* specification, const char* facility);
    ~syslog() override;
    void message(param& record) override;
    std::string name() override;

private:
    int facility_;
};

using callback_fn = std::function<void(unsigned key, const lstr_t& subsystem, const lstr_t& tag, const lstr_t& text,
                                       const lstr_t& thread, const localtime_t& time, unsigned thread_id,
                                       unsigned number)>;

class callback : public logger {
public:
    callback(const char* specification, callback_fn fn);
    void message(param& record) override;
    std::string name() override;

private:
    callback_fn callback_;
};

// System-log priority of a record tag, and facility code of a name (-1 when
// unknown, ignoring case).
int syslog_priority(const lstr_t& tag);
int syslog_facility(const lstr_t& name);

}  // namespace impl

logger* add_handle(const char* specification, int fd, bool with_time, bool with_header);
logger* add_syslog(const char* specification, const char* facility);
logger* add_callback(const char* specification, impl::callback_fn fn);

// Logs a failure of a target as a "Logger" ERROR record that never waits for
// a queue slot.
void post_record(std::string&& text, const localtime_t& time);

}  // namespace runtime::logging
