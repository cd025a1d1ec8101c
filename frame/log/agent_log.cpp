#include "frame/log/agent_log.hpp"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cerrno>
#include <cstdarg>
#include <unistd.h>
#include <utility>
#include <vector>

#include "runtime/log/one_line.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/format.hpp"

std::atomic<int> cf_log_level{cf_log_t::Debug};

namespace {

enum state_t : int { queueing = 0, installed = 1, console = 2 };

using queue_t = std::vector<std::pair<int, std::string>>;

// Constructed in this order and destroyed in reverse, so the guard's flush
// runs while the mutex, the queue and the sink still exist.
boost::mutex log_mutex;
queue_t log_queue;
size_t log_queue_dropped = 0;
std::shared_ptr<cf_log_t> log_sink;
std::atomic<int> log_state{queueing};

void write_to_stderr(int level, const std::string& text)
{
    std::string line = log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    log_write_all(2, line.data(), line.size());
}

// Every sink and callback gets a message's text and origin as one line
// (runtime::logging::one_line); copied only when that changes it.
const std::string& one_line(const std::string& text, std::string& scratch)
{
    if (runtime::logging::is_one_line(text))
        return text;
    scratch = text;
    return runtime::logging::one_line(scratch);
}

std::shared_ptr<cf_log_t> current_sink()
{
    boost::lock_guard<boost::mutex> lock(log_mutex);
    return log_sink;
}

// Takes the queue over; a queue that overflowed ends with one line saying so.
queue_t take_queue()
{
    queue_t taken;
    taken.swap(log_queue);
    if (log_queue_dropped) {
        taken.emplace_back(cf_log_t::Warning, "Log queue full: " + std::to_string(log_queue_dropped) +
                                                  " early messages dropped");
        log_queue_dropped = 0;
    }
    return taken;
}

void replay(const queue_t& entries)
{
    for (const auto& [level, text] : entries)
        if (cf_log_enabled(level))
            cf_log_message(level, text);
}

// Flushes the early messages to standard error when the process ends
// without a sink; afterwards every message goes straight to descriptor 2.
struct log_static_guard_t {
    ~log_static_guard_t()
    {
        queue_t entries;
        {
            boost::lock_guard<boost::mutex> lock(log_mutex);
            log_state = console;
            entries = take_queue();
        }
        if (entries.empty())
            return;
        cf_log_message(cf_log_t::Debug, "Flushing log...");
        replay(entries);
    }
} log_static_guard;

}  // namespace

void cf_log_t::empty_callback(std::string) {}

cf_log_t::cf_log_t(callback_t message, callback_t origin)
{
    set_message_callback(std::move(message));
    set_origin_callback(std::move(origin));
}

cf_log_t::~cf_log_t() = default;

void cf_log_t::set_message_callback(callback_t callback)
{
    message_callback = callback ? std::move(callback) : callback_t(&cf_log_t::empty_callback);
}

void cf_log_t::set_origin_callback(callback_t callback)
{
    origin_callback = callback ? std::move(callback) : callback_t(&cf_log_t::empty_callback);
}

void cf_log_message(int level, const std::string& raw_text)
{
    std::string scratch;
    const std::string& text = one_line(raw_text, scratch);
    switch (log_state.load()) {
    case installed: {
        // Our own reference keeps a sink that another thread replaces alive
        // until this call is done with it.
        auto sink = current_sink();
        sink->write(static_cast<cf_log_t::level_t>(level), text);
        std::string line = log_level_name(level);
        line += ": ";
        line += text;
        boost::lock_guard<boost::mutex> lock(log_mutex);
        sink->message_callback(std::move(line));
        return;
    }
    case console:
        if (cf_log_enabled(level))
            write_to_stderr(level, text);
        return;
    default: {
        boost::unique_lock<boost::mutex> lock(log_mutex);
        if (log_state.load() != queueing) {  // a sink arrived meanwhile
            lock.unlock();
            cf_log_message(level, text);
            return;
        }
        if (log_queue.size() < cf_log_queue_limit)
            log_queue.emplace_back(level, text);
        else
            ++log_queue_dropped;
        return;
    }
    }
}

void cf_logf(int level, const char* format, ...)
{
    if (!cf_log_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    const std::string text = runtime::vformat(format, args);
    va_end(args);
    cf_log_message(level, text);
}

void cf_log_origin_message(const std::string& raw_origin, int number, const std::string& raw_text)
{
    std::string origin_scratch, text_scratch;
    const std::string& origin = one_line(raw_origin, origin_scratch);
    const std::string& text = one_line(raw_text, text_scratch);
    if (log_state.load() != installed) {
        cf_log_message(cf_log_t::Error, origin + "-" + std::to_string(number) + ": " + text);
        return;
    }
    auto sink = current_sink();
    sink->write(origin, number, text);
    std::string line = "[" + origin + "-" + std::to_string(number) + "] " + text;
    boost::lock_guard<boost::mutex> lock(log_mutex);
    sink->origin_callback(std::move(line));
}

void cf_log_install(const std::shared_ptr<cf_log_t>& sink)
{
    if (!sink)
        return;
    queue_t entries;
    std::shared_ptr<cf_log_t> previous;
    {
        boost::lock_guard<boost::mutex> lock(log_mutex);
        previous = std::exchange(log_sink, sink);
        // The old sink closes its output before the new one opens, unless a
        // log call on another thread still holds it.
        previous.reset();
        sink->open();
        if (log_state.load() == queueing) {
            log_state = installed;
            entries = take_queue();
        }
    }
    replay(entries);
}

bool cf_log_has_sink()
{
    boost::lock_guard<boost::mutex> lock(log_mutex);
    return static_cast<bool>(log_sink);
}

void cf_log_out_of_memory()
{
    if (log_state.load() == installed) {
        // Copying a shared pointer allocates nothing.
        auto sink = current_sink();
        sink->out_of_memory();
        return;
    }
    static const char note[] = "Error: Not enough memory\n";
    log_write_all(2, note, sizeof note - 1);
}

const char* log_level_name(int level)
{
    static const char* const names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    return static_cast<unsigned>(level) < std::size(names) ? names[level] : "Unknown";
}

int log_level_parse(const char* name)
{
    static const char* const names[] = {"Debug", "Info", "Notice", "Warning"};
    for (int level = 0; level < static_cast<int>(std::size(names)); ++level)
        if (std::string_view(name) == names[level])
            return level;
    return cf_log_t::Error;
}

cf_log_t::level_t log_level_from_setting(int value)
{
    return value >= 1 && value <= 5 ? static_cast<cf_log_t::level_t>(value - 1) : cf_log_t::Error;
}

void log_write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = runtime::retry_eintr([&] { return ::write(fd, p, size); });
        if (n <= 0)
            return;
        p += n;
        size -= static_cast<size_t>(n);
    }
}

void log_write_line_locked(int fd, const std::string& line)
{
    boost::lock_guard<boost::mutex> lock(log_mutex);
    log_write_all(fd, line.data(), line.size());
}
