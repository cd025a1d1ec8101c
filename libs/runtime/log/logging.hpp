#pragma once
// The runtime log: an enabled test for a (subsystem, level) pair, then a
// printf-style emit through the returned handle.
//
//   runtime::errno_guard_t guard;
//   if (auto h = runtime::logging::is_logged(runtime::logging::SS_FILESYS, runtime::logging::LL_ERROR))
//       runtime::logging::message(h, "cannot open %s", path);
//
// Records go to the targets added to the registry (logger.hpp). Every
// operation may be called from any thread.

#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/threads/atomic.hpp"
#include "runtime/detail/startup_link.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/lstr.hpp"


namespace runtime::logging {

using subsystem_t = uint32_t;  // 1..511, 0 = none
using handle_t = uint32_t;     // subsystem * 16 + level when enabled, else 0

enum level_t : unsigned {
    LL_DISABLED = 0,
    LL_CRIT = 1,
    LL_ERROR = 2,
    LL_WARNING = 3,
    LL_NOTICE = 4,
    LL_INFO = 5,
    LL_TRACE = 6,
    LL_TRACE1 = 7,
    LL_TRACE2 = 8,
    LL_TRACE3 = 9,
    LL_DEBUG = 10,
    LL_DEBUG1 = 11,
    LL_DEBUG2 = 12,
    LL_DEBUG3 = 13,
};

constexpr subsystem_t max_subsystem = 511;

// Subsystems of the runtime library, registered before main.
extern subsystem_t SS_ALL, SS_LOGGER, SS_RUNTIME, SS_DynaLIB, SS_FILESYS, SS_CACHE, SS_REGEXP,
    SS_PROCESS, SS_SVC, SS_ZLIB, SS_ZIP, SS_UNZIP, SS_ZrvArFS, SS_GOST, SS_GOST_PK, SS_GOST_X509,
    SS_GOST_VKO, SS_BROTLI, SS_ENVIRON;

class logger;

namespace impl {

constexpr unsigned cache_size = 8192;
constexpr uint8_t undecided = 0xFF;

// One byte per key: undecided, 0 refused, 1 granted. Read and written without
// a lock; each byte is atomic. All zero until the first reset.
class alignas(64) decision_cache_t {
public:
    constexpr decision_cache_t() = default;
    void reset();
    uint8_t get(uint32_t key) const { return entries_[key].load(std::memory_order_relaxed); }
    void put(uint32_t key, uint8_t value) { entries_[key].store(value, std::memory_order_relaxed); }
    unsigned decided() const;

private:
    std::atomic<uint8_t> entries_[cache_size]{};
};

}  // namespace impl

namespace stat {
uint64_t is_logged();             // calls of is_logged, all threads summed
extern uint64_t log;              // records accepted by the entry points
extern uint64_t target_failures;  // exceptions thrown by targets while writing a record
}  // namespace stat

namespace data {
// The registry's decisions over all targets, read by every is_logged.
extern impl::decision_cache_t decisions;
// Tags of levels CRIT, ERROR, WARNING, NOTICE and INFO.
extern const lstr_t lstr_CRIT, lstr_FAULT, lstr_WARNING, lstr_NOTICE, lstr_INFO;
}  // namespace data

namespace consts {
// Period of the log-file existence check, in ticks.
extern int64_t ex_check_period;
}  // namespace consts

// ---- levels and subsystems ----

lstr_t level_name(unsigned level);
lstr_t level_tag(unsigned level);
// A level word, or a unique beginning of one, ignoring case ("ALL" is 13).
bool parse_level(const lstr_t& word, unsigned char& level);

// Registers `name` under `parent` (0 for none) and stores the handle in `out`;
// the same name again gives the same handle. Raises BUG_exception "too many
// subsystems" beyond 511.
// `parent` binds temporaries too (the root registers with 0).
subsystem_t register_subsystem(subsystem_t& out, const subsystem_t& parent, const lstr_t& name);
// An exact name ignoring case, else the one name that begins with `name`;
// the root answers to "ALL".
bool find_subsystem(const lstr_t& name, subsystem_t& out);
std::string subsystem_name(subsystem_t subsystem);

// ---- decision and emission ----

namespace detail {
// The first decision of a key after a change: asks the targets.
handle_t decide(uint32_t key);

// Calls of is_logged, counted per thread so that no cache line is shared
// between threads; stat::is_logged() sums them. Only the owning thread
// writes. `biased` is 0 while the thread's counter is not listed (before its
// first call and after the thread ended), else 1 + its calls: the hot path
// tests and bumps one word.
struct call_counter_t {
    uint64_t biased;
    bool ended;
};
extern __thread call_counter_t is_logged_calls;
void count_is_logged_slow() noexcept;

inline void count_is_logged() noexcept
{
    const uint64_t biased = __atomic_load_n(&is_logged_calls.biased, __ATOMIC_RELAXED);
    if (biased != 0) [[likely]]
        __atomic_store_n(&is_logged_calls.biased, biased + 1, __ATOMIC_RELAXED);
    else
        count_is_logged_slow();
}
}  // namespace detail

// The key when some target shows `subsystem` at `level` (low four bits), else
// 0. Once decided, one per-thread counter increment and one table byte: no
// lock, no shared write.
inline handle_t is_logged(subsystem_t subsystem, unsigned level)
{
    detail::count_is_logged();
    const uint32_t key = subsystem * 16 + (level & 15);
    if (key - 1 >= impl::cache_size - 1)
        return 0;
    const uint8_t known = data::decisions.get(key);
    if (known != impl::undecided)
        return known ? key : 0;
    return detail::decide(key);
}

inline handle_t is_logged(handle_t key) { return key ? is_logged(key / 16, key % 16) : 0; }

void message(handle_t handle, const char* format, ...) ZV_PRINTF(2, 3);
void message(unsigned number, handle_t handle, const char* format, ...) ZV_PRINTF(3, 4);
void vmessage(unsigned number, handle_t handle, const char* format, va_list args) ZV_PRINTF(3, 0);
void message_text(std::string&& text, unsigned number, handle_t handle);
// A record of `subsystem` at `level`, formatted only when some target shows
// that pair; keeps errno. Modules fix their subsystem in a macro over this one rather than
// in a template, which would hide the format from the compiler's check.
void log_at(subsystem_t subsystem, unsigned level, const char* format, ...) ZV_PRINTF(3, 4);
// A root record at CRIT, also printed to standard error when no target writes there.
void critical(const char* format, ...) ZV_PRINTF(1, 2);

// ---- targets and levels ----

logger* add(std::shared_ptr<logger> target);
bool remove(logger* id);
void clear();
void set_level(subsystem_t subsystem, unsigned char level);
// Raises logger_create_exception for an invalid level word; targets already
// reset keep what was parsed.
void set_default_level(const char* specification);
// Parses without applying: raises as set_default_level would.
void check_specification(const char* specification);

void set_program_name(const lstr_t& name);
std::string program_name();
void next_instance();
uint32_t instance();
void set_last_repeat(bool on);
bool last_repeat();
// False while the registry is being torn down.
bool available();

// ---- asynchronous delivery ----

// Queues records for one logging thread (`limit` records, 100 below 1).
// Raises logger_create_exception when started already.
void start(int limit);
// Back to delivery on the callers' threads; returns the records queued when called.
unsigned stop();
// Waits for the log's own threads to end.
void join();

// ---- failures of targets ----

namespace error {
// Receives target failures: kind 0 a descriptor target, kind 1 a file target.
class if_notify_t {
public:
    virtual ~if_notify_t() = default;
    virtual void notify(unsigned kind, const lstr_t& text) = 0;
};
}  // namespace error

void subscribe(const std::weak_ptr<error::if_notify_t>& subscriber);
void unsubscribe(const std::weak_ptr<error::if_notify_t>& subscriber);
void post_error(const std::string& text, unsigned kind);

// ---- diagnostics ----

using describe_fn = std::function<void(const lstr_t& name, const lstr_t& levels, unsigned cached,
                                       unsigned long long messages)>;
using subsystem_fn = std::function<void(const lstr_t& name, const lstr_t& ancestors, subsystem_t subsystem)>;
using decision_fn = std::function<void(const lstr_t& target, subsystem_t subsystem, const lstr_t& subsystem_name,
                                       unsigned char level, const lstr_t& tag, bool enabled)>;

void describe(const describe_fn& callback);
void enumerate_subsystems(const subsystem_fn& callback);
void for_each_decision(const decision_fn& callback);

namespace utils {
// One record per target, then the subsystem tree when DEBUG2 is shown.
void show_logs(handle_t handle);
}  // namespace utils

}  // namespace runtime::logging
