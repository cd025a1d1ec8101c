#pragma once
// The agent log: one process-wide threshold, at most one installed sink, and
// a queue that keeps what is logged before the first sink exists.
//
// The agent logs through two calls, both of which compose nothing for a
// level below the threshold:
//
//   cf_log(cf_log_t::Debug, "[Scheduler] ", [&] { return "Job " + name; });
//   cf_logf(cf_log_t::Notice, "QEAgent %s", version);
//
// cf_log_message itself hands every message to the installed sink without a
// threshold test.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

// The base of every sink. Callbacks are always callable: an empty one is
// replaced by `empty_callback`.
class cf_log_t {
public:
    enum level_t : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4 };
    using callback_t = std::function<void(std::string)>;

    static void empty_callback(std::string);

    cf_log_t(callback_t message_callback, callback_t origin_callback);
    virtual ~cf_log_t();

    // Called by cf_log_install under the log mutex.
    virtual void open() = 0;
    virtual void write(level_t level, const std::string& text) = 0;
    virtual void write(const std::string& origin, int number, const std::string& text) = 0;
    // Writes constant text only; allocates nothing.
    virtual void out_of_memory() = 0;

    void set_message_callback(callback_t callback);
    void set_origin_callback(callback_t callback);

    // Called with "<Level>: <text>" after each message that reaches the sink.
    callback_t message_callback;
    // Called with "[<origin>-<number>] <text>" after each origin message.
    callback_t origin_callback;
};

// The threshold: a message of level L passes when L >= cf_log_level.
extern std::atomic<int> cf_log_level;

inline bool cf_log_enabled(int level) { return level >= cf_log_level.load(std::memory_order_relaxed); }

void cf_log_message(int level, const std::string& text);

// Logs `text` (a string, or a callable giving one, called only when `level`
// passes the threshold), after `prefix` when one is given.
template <typename Text>
void cf_log(int level, Text&& text)
{
    if (!cf_log_enabled(level))
        return;
    if constexpr (std::is_invocable_v<Text&>)
        cf_log_message(level, std::string(text()));
    else
        cf_log_message(level, text);
}

template <typename Text>
void cf_log(int level, std::string_view prefix, Text&& text)
{
    if (!cf_log_enabled(level))
        return;
    std::string line(prefix);
    if constexpr (std::is_invocable_v<Text&>)
        line += text();
    else
        line += text;
    cf_log_message(level, line);
}

// Formats only when `level` passes the threshold.
void cf_logf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void cf_log_origin_message(const std::string& origin, int number, const std::string& text);

// Installs `sink` and replays the queued messages that pass the threshold in
// force now. An empty pointer keeps the installed sink (the factory's answer
// when the configuration leaves the choice open).
void cf_log_install(const std::shared_ptr<cf_log_t>& sink);
bool cf_log_has_sink();
// "Error: Not enough memory" through the sink, or to descriptor 2 without one.
void cf_log_out_of_memory();

// "Debug" ... "Error"; "Unknown" for any other value.
const char* log_level_name(int level);
// Exact, case-sensitive names; anything else (also "Error") gives Error.
int log_level_parse(const char* name);
// A configured level, 1 Debug .. 5 Error; any other value gives Error.
cf_log_t::level_t log_level_from_setting(int value);

// Writes all of `data`, repeating calls interrupted by a signal; any other
// failure, or a write of nothing, silently ends the attempt.
void log_write_all(int fd, const void* data, size_t size);

// Writes one composed line to `fd` under the log mutex: the console and file
// sinks emit through it, so lines of concurrent threads never interleave.
void log_write_line_locked(int fd, const std::string& line);

// Most messages the early queue keeps; later ones are counted and reported
// by one line when the queue is replayed.
constexpr size_t cf_log_queue_limit = 10000;
