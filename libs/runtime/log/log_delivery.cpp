// Records, their line layout, repeat suppression and the asynchronous delivery.
#include "runtime/detail/fixed_digits.hpp"
#include "runtime/detail/log_registry.hpp"
#include "runtime/log/one_line.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/system/sysids.hpp"

using exceptions_namespace::logger_create_exception;

namespace runtime::logging {

namespace {

constexpr uint32_t stop_marker = 0xFFFFFFFF;
constexpr int default_queue_limit = 100;
constexpr int64_t stop_wait = 30LL * 100000000LL;

thread_local bool t_logging_thread = false;

impl::loggers& registry() { return *data::loggers; }

// Hands a record to one target; a target that throws does not stop the
// others: the failure is counted and reported through the target.
void deliver_to(logger& target, logger::param& record)
{
    target.messages.fetch_add(1, std::memory_order_relaxed);
    try {
        target.message(record);
    } catch (const std::exception& e) {
        atomic_inc64(&stat::target_failures);
        target.post_failure(target.name() + ": " + e.what(), 0);
    } catch (...) {
        atomic_inc64(&stat::target_failures);
        target.post_failure(target.name() + ": unknown exception", 0);
    }
}

std::string repeat_note_text(uint32_t seen, const std::string& repeated, bool verbose)
{
    std::string text = "Last message repeated ";
    if (seen == 2)
        text += "once";
    else if (seen == 3)
        text += "twice";
    else
        text += std::to_string(seen - 1) + " times";
    if (verbose) {
        text += " (";
        text += repeated;
        text += ')';
    }
    return text;
}

// Writes the note for `seen` sightings of `repeated` to this target only,
// whatever its levels.
void write_repeat_note(logger& target, uint32_t seen, const std::string& repeated)
{
    if (seen <= 1)
        return;
    logger::param note(repeat_note_text(seen, repeated, registry().repeat_verbose), 0, data::key_logger_info,
                       localtime_t());
    deliver_to(target, note);
}

// True when the record is a repeat for this target and was counted as one;
// otherwise `last` becomes the record and the note for the previous run is
// written first.
bool suppress_repeat(logger& target, const std::string& comparison)
{
    uint32_t seen;
    std::string previous;
    {
        syncers::spinlock::guard_t guard(target.last_lock);
        if (target.last == comparison) {
            target.repeats.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        seen = target.repeats.exchange(1);
        if (seen > 1)
            previous.swap(target.last);
        target.last = comparison;
    }
    write_repeat_note(target, seen, previous);
    return false;
}

void enqueue(impl::async_queue& queue, std::unique_ptr<logger::param> record)
{
    syncers::mutex::guard_t guard(queue.mutex);
    queue.records.push_back(std::move(record));
    queue.ready.signal();
}

void log_own_state(const char* text)
{
    if (handle_t h = is_logged(SS_LOGGER, LL_DEBUG3))
        message(h, "%s", text);
}

void thread_body(const std::shared_ptr<impl::async_queue>& queue)
{
    t_logging_thread = true;
    impl::loggers& reg = registry();
    log_own_state("Logging LWP started");
    try {
        for (;;) {
            std::unique_ptr<logger::param> record;
            {
                syncers::mutex::guard_t guard(queue->mutex);
                while (queue->records.empty())
                    queue->ready.wait(queue->mutex);
                record = std::move(queue->records.front());
                queue->records.pop_front();
            }
            queue->slots.post();
            if (record->key == stop_marker)
                break;
            detail::dispatch(*record);
        }
    } catch (...) {
        reg.async_aborted = true;
    }
    reg.async_stopped = true;
    // Producers that still find the queue deliver on their own threads.
    queue->closed = true;
    for (int i = queue->waiting.load(); i > 0; --i)
        queue->slots.post();
    log_own_state(reg.async_aborted ? "Logging LWP aborted" : "Logging LWP stopped");
}

std::shared_ptr<impl::async_queue> current_queue()
{
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    return reg.queue;
}

// Waits for a slot and queues the record; gives it back when the queue closed.
std::unique_ptr<logger::param> queue_record(impl::async_queue& queue, std::unique_ptr<logger::param> record)
{
    queue.waiting.fetch_add(1);
    if (!queue.closed.load())
        queue.slots.wait();
    queue.waiting.fetch_sub(1);
    syncers::mutex::guard_t guard(queue.mutex);
    if (queue.closed.load())
        return record;
    queue.records.push_back(std::move(record));
    queue.ready.signal();
    return nullptr;
}

}  // namespace

// ---- record ----

logger::param::param(std::string&& message_text, unsigned record_number, unsigned record_key,
                     const localtime_t& at)
    : subsystem(record_key == stop_marker ? std::string() : subsystem_name(record_key / 16)),
      tag(level_tag(record_key % 16)),
      thread(runnable_t::current_name()),
      time(at),
      thread_id(utilities::sysids::thread_id()),
      number(record_number),
      key(record_key),
      owned(std::move(message_text))
{
    one_line(owned);
    text = lstr_t(owned);
}

const std::string& logger::param::format(bool want_time, bool want_header)
{
    if (!line.empty()) {
        if (line_time == want_time && line_header == want_header)
            return line;
        // The line made for the repeat check gets its time in front.
        if (want_time && !line_time && line_header == want_header) {
            std::string stamped = time.to_dotted_digits();
            stamped += ' ';
            line.insert(0, stamped);
            line_time = true;
            return line;
        }
        line.clear();
    } else {
        line.reserve(subsystem.size() + tag.len + thread.size() + text.len + 39);
    }
    line_time = want_time;
    line_header = want_header;
    if (want_time) {
        line += time.to_dotted_digits();
        line += ' ';
    }
    if (want_header) {
        line += tag.view();
        line += " [";
        detail::append_process_field(line, utilities::sysids::pid(), instance());
        line += "] ";
        line += thread;
        for (size_t n = thread.size(); n < 6; ++n)
            line += ' ';
        if (subsystem.empty()) {
            line += ' ';
        } else {
            line += " [";
            line += subsystem;
            if (number != 0) {
                line += '/';
                append_dec(number, line);
            }
            line += "] ";
        }
    }
    line += text.view();
    return line;
}

// ---- delivery ----

namespace detail {

void append_process_field(std::string& line, uint32_t pid, uint32_t instance_number)
{
    char field[8];
    char* end = runtime::detail::put_digits(field, pid % 100000, 5);
    if (instance_number > 1) {
        *end++ = ' ';
        end = runtime::detail::put_digits(end, instance_number % 100, 2);
    }
    line.append(field, static_cast<size_t>(end - field));
}

void dispatch(logger::param& record)
{
    impl::loggers& reg = registry();
    const auto targets = reg.snapshot();
    const bool suppress = reg.last_repeat.load(std::memory_order_relaxed);
    std::string comparison;
    if (suppress) {
        comparison = record.format(false, true);
    }
    for (const auto& target : targets) {
        if (!target->check(record.key))
            continue;
        if (suppress && suppress_repeat(*target, comparison))
            continue;
        deliver_to(*target, record);
    }
}

void flush_repeat_note(logger& target)
{
    uint32_t seen;
    std::string repeated;
    {
        syncers::spinlock::guard_t guard(target.last_lock);
        seen = target.repeats.exchange(1);
        if (seen > 1)
            repeated = target.last;
    }
    write_repeat_note(target, seen, repeated);
}

void log(std::unique_ptr<logger::param> record)
{
    impl::loggers& reg = registry();
    if (t_logging_thread) {
        dispatch(*record);
        return;
    }
    if (impl::loggers::s_in_dtor_.load(std::memory_order_relaxed))
        return;
    if (!reg.async_stopped.load()) {
        if (auto queue = current_queue()) {
            record = queue_record(*queue, std::move(record));
            if (!record)
                return;
        }
    }
    dispatch(*record);
}

}  // namespace detail

void post_record(std::string&& text, const localtime_t& time)
{
    impl::loggers& reg = registry();
    auto record = std::make_unique<logger::param>(std::move(text), 0, data::key_logger_error, time);
    if (!reg.async_stopped.load()) {
        if (auto queue = current_queue(); queue && !queue->closed.load()) {
            enqueue(*queue, std::move(record));
            return;
        }
    }
    detail::dispatch(*record);
}

// ---- asynchronous delivery ----

void start(int limit)
{
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    if (reg.queue)
        logger_create_exception::raise("%s", "asynchronous logging is started already");
    auto queue = std::make_shared<impl::async_queue>(limit < 1 ? default_queue_limit : limit);
    auto worker = std::make_shared<impl::async_thread>();
    reg.async_stopped = false;
    reg.async_aborted = false;
    worker->thread = lwp_t::start(
        *data::thrg_log, [queue] { thread_body(queue); }, [] { return std::string("log"); });
    reg.queue = std::move(queue);
    reg.thread = std::move(worker);
}

unsigned stop()
{
    detail::report_unknown_subsystems();
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    std::shared_ptr<impl::async_queue> queue = reg.queue;
    if (!queue)
        return 0;
    unsigned queued;
    {
        syncers::mutex::guard_t queue_guard(queue->mutex);
        queued = static_cast<unsigned>(queue->records.size());
    }
    try {
        enqueue(*queue, std::make_unique<logger::param>(std::string(), 0, stop_marker, localtime_t()));
    } catch (...) {
    }
    std::shared_ptr<impl::async_thread> worker = std::move(reg.thread);
    guard.release();
    // A thread that does not end in time keeps its own reference to the queue.
    if (worker)
        worker->thread->join(stop_wait);
    worker.reset();
    // Records queued behind the marker are delivered here rather than lost.
    std::list<std::unique_ptr<logger::param>> left;
    if (queue->closed.load()) {
        syncers::mutex::guard_t queue_guard(queue->mutex);
        left.swap(queue->records);
    }
    {
        syncers::mutex::guard_t again(reg.mutex);
        reg.queue.reset();
    }
    for (auto& record : left)
        detail::dispatch(*record);
    return queued;
}

void join() { data::thrg_log->join_all(); }

}  // namespace runtime::logging
