// Levels, subsystems, level controls and the registry of log targets.
#include "runtime/log/logging.hpp"
#include "runtime/log/one_line.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/detail/log_registry.hpp"
#include "runtime/process/env.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/unicode/utf8.hpp"

using exceptions_namespace::BUG_exception;
using exceptions_namespace::logger_create_exception;

namespace runtime::logging {

subsystem_t SS_ALL, SS_LOGGER, SS_RUNTIME, SS_DynaLIB, SS_FILESYS, SS_CACHE, SS_REGEXP, SS_PROCESS,
    SS_SVC, SS_ZLIB, SS_ZIP, SS_UNZIP, SS_ZrvArFS, SS_GOST, SS_GOST_PK, SS_GOST_X509, SS_GOST_VKO,
    SS_BROTLI, SS_ENVIRON;

namespace detail {

__thread call_counter_t is_logged_calls;

namespace {

// The counters of live threads and the sum left by ended ones. Never
// destroyed: threads end during process exit too.
struct call_counters_t {
    std::mutex lock;
    std::vector<call_counter_t*> live;
    std::atomic<uint64_t> ended{0};
};

call_counters_t& call_counters()
{
    static auto* counters = new call_counters_t;
    return *counters;
}

// Lists this thread's counter until the thread ends.
struct call_counter_listing_t {
    call_counter_listing_t()
    {
        auto& all = call_counters();
        std::lock_guard<std::mutex> guard(all.lock);
        all.live.push_back(&is_logged_calls);
        __atomic_store_n(&is_logged_calls.biased, 1, __ATOMIC_RELAXED);
    }
    ~call_counter_listing_t()
    {
        auto& all = call_counters();
        std::lock_guard<std::mutex> guard(all.lock);
        all.ended.fetch_add(__atomic_load_n(&is_logged_calls.biased, __ATOMIC_RELAXED) - 1, std::memory_order_relaxed);
        __atomic_store_n(&is_logged_calls.biased, 0, __ATOMIC_RELAXED);
        all.live.erase(std::find(all.live.begin(), all.live.end(), &is_logged_calls));
        is_logged_calls.ended = true;
    }
};

}  // namespace

void count_is_logged_slow() noexcept
{
    if (!is_logged_calls.ended) {
        try {
            thread_local call_counter_listing_t listing;
        } catch (...) {
        }
    }
    const uint64_t biased = __atomic_load_n(&is_logged_calls.biased, __ATOMIC_RELAXED);
    if (biased != 0)
        __atomic_store_n(&is_logged_calls.biased, biased + 1, __ATOMIC_RELAXED);
    else
        call_counters().ended.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

namespace stat {

uint64_t is_logged()
{
    auto& all = detail::call_counters();
    std::lock_guard<std::mutex> guard(all.lock);
    uint64_t sum = all.ended.load(std::memory_order_relaxed);
    for (const auto* counter : all.live)
        sum += __atomic_load_n(&counter->biased, __ATOMIC_RELAXED) - 1;
    return sum;
}

uint64_t log;
uint64_t target_failures;
}  // namespace stat

namespace data {
impl::decision_cache_t decisions;
const lstr_t lstr_CRIT("FTL", 3), lstr_FAULT("ERR", 3), lstr_WARNING("wrn", 3), lstr_NOTICE("ntc", 3),
    lstr_INFO("inf", 3);
impl::subsystems* subsystems;
impl::subsystem_parent* parents;
impl::loggers* loggers;
uint32_t key_logger_info;
uint32_t key_logger_error;
thread_group_t* thrg_log;
}  // namespace data

namespace consts {
int64_t ex_check_period;
}

std::atomic<bool> impl::loggers::s_in_dtor_{false};

namespace {

struct level_entry_t {
    const char* name;
    const char* tag;
};

constexpr level_entry_t level_table[16] = {
    {"DISABLED", "unk"}, {"CRIT", "FTL"},   {"ERROR", "ERR"},   {"WARNING", "wrn"},
    {"NOTICE", "ntc"},   {"INFO", "inf"},   {"TRACE", "tr0"},   {"TRACE1", "tr1"},
    {"TRACE2", "tr2"},   {"TRACE3", "tr3"}, {"DEBUG", "db0"},   {"DEBUG1", "db1"},
    {"DEBUG2", "db2"},   {"DEBUG3", "db3"}, {"DISABLED", "unk"}, {"DISABLED", "unk"},
};

struct level_word_t {
    const char* word;
    unsigned char level;
};

// Searched in this order.
constexpr level_word_t level_words[] = {
    {"ALL", 13},   {"DEBUG3", 13}, {"DEBUG2", 12}, {"DEBUG1", 11}, {"DEBUG", 10},
    {"TRACE3", 9}, {"TRACE2", 8},  {"TRACE1", 7},  {"TRACE", 6},   {"INFO", 5},
    {"NOTICE", 4}, {"WARNING", 3}, {"ERROR", 2},   {"CRIT", 1},
};

constexpr unsigned char default_level = LL_TRACE;
// The root is registered first; specifications may be parsed before its
// handle variable is written (the start-up's standard-error target).
constexpr subsystem_t root_subsystem = 1;
const lstr_t root_name("ALL", 3);
const lstr_t item_separators(", \t\r\n\f\v", 7);

// Exact match ignoring case wins; otherwise the one candidate that begins with
// `word`. `name_of(i)` gives the i-th candidate.
template <typename Names>
bool unique_match(const lstr_t& word, size_t count, Names name_of, size_t& found)
{
    size_t beginnings = 0;
    for (size_t i = 0; i < count; ++i) {
        const lstr_t name = name_of(i);
        if (name.iequals(word)) {
            found = i;
            return true;
        }
        if (name.istarts_with(word)) {
            ++beginnings;
            found = i;
        }
    }
    return beginnings == 1;
}

impl::loggers& registry() { return *data::loggers; }

// The next item of a specification: runs of separators split items.
bool next_item(lstr_t& rest, lstr_t& item)
{
    rest = rest.trim(item_separators);
    if (rest.empty())
        return false;
    uint32_t n = 0;
    while (n < rest.len && !item_separators.contains(rest.ptr[n]))
        ++n;
    item = lstr_t(rest.ptr, n);
    rest = lstr_t(rest.ptr + n, rest.len - n);
    return true;
}

unsigned char parse_word_or_raise(const lstr_t& word, const lstr_t& item, const char* specification)
{
    unsigned char level = 0;
    if (!parse_level(word, level))
        logger_create_exception::raise("invalid level '%.*s' in pair '%.*s' in specification '%s'",
                                       static_cast<int>(word.len), word.ptr ? word.ptr : "",
                                       static_cast<int>(item.len), item.ptr, specification);
    return level;
}

// Fills `levels` and `pending` from a specification; the first item for a
// subsystem wins. Raises at the first invalid level word.
void parse_specification(const char* specification, std::map<subsystem_t, uint8_t>& levels,
                         std::map<std::string, uint8_t>& pending)
{
    const char* text = specification ? specification : "";
    lstr_t rest = lstr_t(text).trim();
    if (rest.empty()) {
        levels.emplace(root_subsystem, default_level);
        return;
    }
    lstr_t item;
    while (next_item(rest, item)) {
        const void* colon = std::memchr(item.ptr, ':', item.len);
        const uint32_t at = colon ? static_cast<uint32_t>(static_cast<const char*>(colon) - item.ptr) : item.len;
        if (!colon || at + 1 == item.len) {
            levels.emplace(root_subsystem, parse_word_or_raise(lstr_t(item.ptr, at), item, text));
            continue;
        }
        const lstr_t name(item.ptr, at);
        const unsigned char level = parse_word_or_raise(lstr_t(item.ptr + at + 1, item.len - at - 1), item, text);
        subsystem_t found = 0;
        if (find_subsystem(name, found))
            levels.emplace(found, level);
        else
            pending.emplace(name.to_string(), level);
    }
}

std::string shown_name(subsystem_t subsystem)
{
    return subsystem == root_subsystem ? root_name.to_string() : subsystem_name(subsystem);
}

subsystem_t parent_of(subsystem_t subsystem)
{
    impl::subsystem_parent& table = *data::parents;
    syncers::spinlock::guard_t guard(table.lock);
    auto it = table.parents.find(subsystem);
    return it == table.parents.end() ? 0 : it->second;
}

}  // namespace

// ---- levels ----

lstr_t level_name(unsigned level) { return lstr_t(level_table[level & 15].name); }
lstr_t level_tag(unsigned level) { return lstr_t(level_table[level & 15].tag, 3); }

bool parse_level(const lstr_t& word, unsigned char& level)
{
    size_t found = 0;
    if (!unique_match(word, std::size(level_words), [](size_t i) { return lstr_t(level_words[i].word); }, found))
        return false;
    level = level_words[found].level;
    return true;
}

// ---- subsystems ----

namespace {

// Links `handle` to `parent` unless it has a parent already. True when the
// link is new.
bool link_parent(subsystem_t handle, subsystem_t parent)
{
    if (parent == 0)
        return false;
    syncers::spinlock::guard_t guard(data::parents->lock);
    return data::parents->parents.emplace(handle, parent).second;
}

}  // namespace

subsystem_t register_subsystem(subsystem_t& out, const subsystem_t& parent, const lstr_t& name)
{
    impl::subsystems& table = *data::subsystems;
    subsystem_t handle = 0;
    {
        syncers::spinlock::guard_t guard(table.lock);
        auto found = table.handles.find(name);
        if (found != table.handles.end()) {
            out = found->second;
            guard.release();
            // A parent given only now: decisions made without it are dropped.
            if (link_parent(out, parent) && data::loggers) {
                impl::loggers& reg = registry();
                syncers::mutex::guard_t targets(reg.mutex);
                for (auto& target : reg.targets)
                    target->reset_cache();
                reg.cache.reset();
            }
            return out;
        }
        if (table.last + 1 > max_subsystem) {
            guard.release();
            BUG_exception::raise("%s", "too many subsystems");
        }
        handle = ++table.last;
        auto stored = table.names.emplace(handle, name.to_string()).first;
        table.handles.emplace(lstr_t(stored->second), handle);
    }
    // The parent link goes in before anything can decide a key of the new
    // handle, so that no decision is cached without it.
    link_parent(handle, parent);
    if (data::loggers) {
        for (auto& target : registry().snapshot())
            target->resolve_pending(handle, name);
    }
    out = handle;
    return out;
}

bool find_subsystem(const lstr_t& name, subsystem_t& out)
{
    impl::subsystems& table = *data::subsystems;
    syncers::spinlock::guard_t guard(table.lock);
    std::vector<std::pair<subsystem_t, lstr_t>> names;
    names.reserve(table.names.size());
    for (const auto& [handle, text] : table.names)
        names.emplace_back(handle, handle == root_subsystem ? root_name : lstr_t(text));
    size_t found = 0;
    if (!unique_match(name, names.size(), [&](size_t i) { return names[i].second; }, found))
        return false;
    out = names[found].first;
    return true;
}

std::string subsystem_name(subsystem_t subsystem)
{
    impl::subsystems& table = *data::subsystems;
    syncers::spinlock::guard_t guard(table.lock);
    auto it = table.names.find(subsystem);
    return it == table.names.end() ? std::string() : it->second;
}

// ---- level control of one target ----

namespace impl {

void decision_cache_t::reset()
{
    for (auto& entry : entries_)
        entry.store(undecided, std::memory_order_relaxed);
}

unsigned decision_cache_t::decided() const
{
    unsigned n = 0;
    for (const auto& entry : entries_)
        n += entry.load(std::memory_order_relaxed) != undecided;
    return n;
}

control::control(const char* specification)
{
    cache.reset();
    parse_specification(specification, levels, pending);
}

handle_t control::check(uint32_t key)
{
    if (key >= cache_size)
        return 0;
    const uint8_t known = cache.get(key);
    if (known != undecided)
        return known ? key : 0;
    const unsigned level = key % 16;
    subsystem_t current = key / 16;
    if (level == 0 || current == 0)
        return 0;
    syncers::spinlock::guard_t guard(lock);
    bool granted = false;
    for (;;) {
        auto explicit_level = levels.find(current);
        if (explicit_level != levels.end()) {
            granted = level <= explicit_level->second;
            break;
        }
        const subsystem_t parent = current == root_subsystem ? 0 : parent_of(current);
        if (parent == 0) {
            granted = level <= default_level;
            break;
        }
        current = parent;
    }
    cache.put(key, granted ? 1 : 0);
    return granted ? key : 0;
}

void control::reset(const char* specification)
{
    syncers::spinlock::guard_t guard(lock);
    levels.clear();
    pending.clear();
    cache.reset();
    parse_specification(specification, levels, pending);
}

void control::set_level(subsystem_t subsystem, unsigned char level)
{
    syncers::spinlock::guard_t guard(lock);
    levels[subsystem] = level;
    cache.reset();
}

void control::clear()
{
    syncers::spinlock::guard_t guard(lock);
    levels.clear();
    pending.clear();
}

void control::reset_cache()
{
    syncers::spinlock::guard_t guard(lock);
    cache.reset();
}

void control::merge(control& other)
{
    std::map<subsystem_t, uint8_t> theirs;
    {
        syncers::spinlock::guard_t guard(other.lock);
        theirs = other.levels;
    }
    syncers::spinlock::guard_t guard(lock);
    for (const auto& [subsystem, level] : theirs) {
        auto [it, inserted] = levels.emplace(subsystem, level);
        if (!inserted && it->second < level)
            it->second = level;
    }
    cache.reset();
}

std::string control::text()
{
    std::map<subsystem_t, uint8_t> explicit_levels;
    std::map<std::string, uint8_t> waiting;
    {
        syncers::spinlock::guard_t guard(lock);
        explicit_levels = levels;
        waiting = pending;
    }
    std::string out;
    auto item = [&out](const std::string& name, uint8_t level) {
        if (!out.empty())
            out += ',';
        out += name;
        out += ':';
        out += level_name(level).view();
    };
    for (const auto& [subsystem, level] : explicit_levels)
        item(shown_name(subsystem), level);
    for (const auto& [name, level] : waiting)
        item(name, level);
    if (out.empty())
        item(root_name.to_string(), 0);
    return out;
}

void control::resolve_pending(subsystem_t handle, const lstr_t& name)
{
    syncers::spinlock::guard_t guard(lock);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (lstr_t(it->first).iequals(name)) {
            levels.emplace(handle, it->second);
            pending.erase(it);
            return;
        }
    }
}

void control::collect_pending(std::set<std::string>& names)
{
    syncers::spinlock::guard_t guard(lock);
    for (const auto& entry : pending)
        names.insert(entry.first);
}

bool control::has_entries()
{
    syncers::spinlock::guard_t guard(lock);
    return !levels.empty() || !pending.empty();
}

// ---- registry ----

loggers::loggers()
{
    cache.reset();
    last_repeat = !env::defined("ZRVCSD_NO_LASTREPEAT");
    repeat_verbose = env::defined("ZRVCSD_LASTREPEAT_VERBOSE");
}

std::vector<std::shared_ptr<logger>> loggers::snapshot()
{
    syncers::mutex::guard_t guard(mutex);
    return targets;
}

void loggers::targets_changed()
{
    cache.reset();
    no_targets = targets.empty();
    bool covered = false;
    for (const auto& target : targets)
        covered = covered || target->writes_stderr;
    stderr_covered = covered;
}

}  // namespace impl

// ---- decision ----

namespace detail {

handle_t decide(uint32_t key)
{
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    handle_t granted = 0;
    for (const auto& target : reg.targets) {
        if ((granted = target->check(key)) != 0)
            break;
    }
    reg.cache.put(key, granted ? 1 : 0);
    return granted;
}

}  // namespace detail


// ---- entry points ----

namespace {

size_t without_line_ends(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return end;
}

}  // namespace

std::string& one_line(std::string& text)
{
    text.resize(without_line_ends(text));
    return unicode::local::escape_controls(text);
}

bool is_one_line(const std::string& text)
{
    return without_line_ends(text) == text.size() && unicode::local::is_control_free(text);
}

namespace {

bool accepts_records(handle_t handle)
{
    return handle != 0 && data::loggers && !registry().no_targets.load(std::memory_order_relaxed);
}

void emit(std::string&& text, unsigned number, handle_t handle)
{
    atomic_inc64(&stat::log);
    detail::log(std::make_unique<logger::param>(std::move(text), number, handle, localtime_t()));
    detail::deliver_errors();
}

}  // namespace

void vmessage(unsigned number, handle_t handle, const char* format, va_list args)
{
    if (!accepts_records(handle))
        return;
    runtime::errno_guard_t guard;
    std::string text;
    runtime::format(text, format, args);
    emit(std::move(text), number, handle);
}

void message(handle_t handle, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(0, handle, format, args);
    va_end(args);
}

void message(unsigned number, handle_t handle, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vmessage(number, handle, format, args);
    va_end(args);
}

void log_at(subsystem_t subsystem, unsigned level, const char* format, ...)
{
    runtime::errno_guard_t guard;
    const handle_t handle = is_logged(subsystem, level);
    if (!handle)
        return;
    va_list args;
    va_start(args, format);
    vmessage(0, handle, format, args);
    va_end(args);
}

void message_text(std::string&& text, unsigned number, handle_t handle)
{
    if (!accepts_records(handle))
        return;
    runtime::errno_guard_t guard;
    emit(std::move(text), number, handle);
}

void critical(const char* format, ...)
{
    runtime::errno_guard_t guard;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    vmessage(0, SS_ALL * 16 + LL_CRIT, format, args);
    if (!data::loggers || !registry().stderr_covered) {
        std::string text;
        runtime::format(text, format, copy);
        one_line(text) += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    va_end(copy);
    va_end(args);
}

// ---- targets and levels ----

logger* add(std::shared_ptr<logger> target)
{
    impl::loggers& reg = registry();
    logger* id = target.get();
    syncers::mutex::guard_t guard(reg.mutex);
    reg.targets.push_back(std::move(target));
    reg.targets_changed();
    return id;
}

bool remove(logger* id)
{
    impl::loggers& reg = registry();
    std::shared_ptr<logger> removed;
    {
        syncers::mutex::guard_t guard(reg.mutex);
        for (auto it = reg.targets.begin(); it != reg.targets.end(); ++it) {
            if (it->get() == id) {
                removed = std::move(*it);
                reg.targets.erase(it);
                break;
            }
        }
        if (!removed)
            return false;
        reg.targets_changed();
    }
    if (reg.last_repeat)
        detail::flush_repeat_note(*removed);
    return true;
}

void clear()
{
    impl::loggers& reg = registry();
    std::vector<std::shared_ptr<logger>> removed;
    {
        syncers::mutex::guard_t guard(reg.mutex);
        removed.swap(reg.targets);
        reg.targets_changed();
    }
    if (reg.last_repeat)
        for (auto& target : removed)
            detail::flush_repeat_note(*target);
}

void set_level(subsystem_t subsystem, unsigned char level)
{
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    for (auto& target : reg.targets)
        target->set_level(subsystem, level);
    reg.cache.reset();
}

void set_default_level(const char* specification)
{
    impl::loggers& reg = registry();
    syncers::mutex::guard_t guard(reg.mutex);
    struct reset_cache_at_exit {
        impl::loggers& reg;
        ~reset_cache_at_exit() { reg.cache.reset(); }
    } reset{reg};
    for (auto& target : reg.targets)
        target->reset(specification);
}

void check_specification(const char* specification)
{
    std::map<subsystem_t, uint8_t> levels;
    std::map<std::string, uint8_t> pending;
    parse_specification(specification, levels, pending);
}

namespace {
syncers::spinlock& program_name_lock()
{
    static syncers::spinlock lock;
    return lock;
}
std::string g_program_name = "Zarvo";
std::atomic<uint32_t> g_instance{1};
}  // namespace

void set_program_name(const lstr_t& name)
{
    syncers::spinlock::guard_t guard(program_name_lock());
    g_program_name = name.to_string();
}

std::string program_name()
{
    syncers::spinlock::guard_t guard(program_name_lock());
    return g_program_name;
}

void next_instance() { g_instance.fetch_add(1, std::memory_order_relaxed); }
uint32_t instance() { return g_instance.load(std::memory_order_relaxed); }
void set_last_repeat(bool on) { registry().last_repeat = on; }
bool last_repeat() { return registry().last_repeat; }
bool available() { return !impl::loggers::s_in_dtor_.load(); }

// ---- failures of targets ----

void subscribe(const std::weak_ptr<error::if_notify_t>& subscriber)
{
    if (subscriber.expired())
        return;
    impl::loggers& reg = registry();
    syncers::spinlock::guard_t guard(reg.notifiers_lock);
    reg.notifiers.push_back(subscriber);
}

void unsubscribe(const std::weak_ptr<error::if_notify_t>& subscriber)
{
    impl::loggers& reg = registry();
    syncers::spinlock::guard_t guard(reg.notifiers_lock);
    for (auto it = reg.notifiers.begin(); it != reg.notifiers.end(); ++it) {
        if (!it->owner_before(subscriber) && !subscriber.owner_before(*it)) {
            reg.notifiers.erase(it);
            return;
        }
    }
}

void post_error(const std::string& text, unsigned kind)
{
    impl::loggers& reg = registry();
    syncers::spinlock::guard_t guard(reg.errors_lock);
    reg.errors.push_back({text, kind});
}

namespace detail {

void deliver_errors()
{
    impl::loggers& reg = registry();
    for (int pass = 0; pass < 5; ++pass) {
        std::vector<impl::error_entry> errors;
        {
            syncers::spinlock::guard_t guard(reg.errors_lock);
            errors.swap(reg.errors);
        }
        if (errors.empty())
            return;
        std::vector<std::weak_ptr<error::if_notify_t>> notifiers;
        {
            syncers::spinlock::guard_t guard(reg.notifiers_lock);
            notifiers = reg.notifiers;
        }
        for (const auto& failure : errors)
            for (const auto& weak : notifiers)
                if (auto subscriber = weak.lock())
                    subscriber->notify(failure.kind, lstr_t(failure.text));
    }
}

void report_unknown_subsystems()
{
    std::set<std::string> names;
    for (auto& target : registry().snapshot())
        target->collect_pending(names);
    if (names.empty())
        return;
    std::string text = "Still unknown subsystem";
    if (names.size() != 1)
        text += 's';
    for (const auto& name : names) {
        text += " \"";
        text += name;
        text += "\",";
    }
    text.pop_back();
    message_text(std::move(text), 0, is_logged(data::key_logger_error));
}

}  // namespace detail

// ---- diagnostics ----

void describe(const describe_fn& callback)
{
    impl::loggers& reg = registry();
    const auto targets = reg.snapshot();
    callback(lstr_t("controller://"), lstr_t("*"), reg.cache.decided(), 0);
    for (const auto& target : targets) {
        const std::string name = target->name();
        const std::string levels = target->has_entries() ? target->text() : std::string("NONE");
        callback(lstr_t(name), lstr_t(levels), target->cached(), target->messages.load());
    }
}

void enumerate_subsystems(const subsystem_fn& callback)
{
    std::vector<subsystem_t> handles;
    {
        syncers::spinlock::guard_t guard(data::subsystems->lock);
        for (const auto& entry : data::subsystems->names)
            handles.push_back(entry.first);
    }
    for (subsystem_t handle : handles) {
        std::string ancestors;
        for (subsystem_t up = parent_of(handle); up != 0; up = parent_of(up)) {
            if (!ancestors.empty())
                ancestors += " -> ";
            ancestors += shown_name(up);
        }
        const std::string name = shown_name(handle);
        callback(lstr_t(name), lstr_t(ancestors), handle);
    }
}

void for_each_decision(const decision_fn& callback)
{
    for (const auto& target : registry().snapshot()) {
        const std::string target_name = target->name();
        for (subsystem_t subsystem = 0; subsystem <= max_subsystem; ++subsystem) {
            std::string name;
            bool named = false;
            for (unsigned level = 1; level <= LL_DEBUG3; ++level) {
                const uint8_t decided = target->decision(subsystem * 16 + level);
                if (decided == impl::undecided)
                    continue;
                if (!named) {
                    name = subsystem_name(subsystem);
                    named = true;
                }
                callback(lstr_t(target_name), subsystem, lstr_t(name), static_cast<unsigned char>(level),
                         level_tag(level), decided == 1);
            }
        }
    }
}

namespace utils {

void show_logs(handle_t handle)
{
    if (!handle)
        return;
    describe([handle](const lstr_t& name, const lstr_t& levels, unsigned cached, unsigned long long messages) {
        std::string text = "Log ";
        text += name.view();
        text += " level is ";
        text += levels.view();
        text += " (";
        append_dec(cached, text);
        text += " cached, ";
        append_dec(messages, text);
        text += messages == 1 ? " message)" : " messages)";
        message_text(std::move(text), 0, handle);
    });
    const handle_t tree = is_logged(handle / 16, LL_DEBUG2);
    if (!tree)
        return;
    unsigned long count = 0;
    enumerate_subsystems([&count](const lstr_t&, const lstr_t&, subsystem_t) { ++count; });
    message(tree, "There are %lu logging subsystems", count);
    enumerate_subsystems([tree](const lstr_t& name, const lstr_t& ancestors, subsystem_t subsystem) {
        std::string line = "\"";
        line += name.view();
        line += '"';
        if (parent_of(subsystem) == 0) {
            line += " is top level";
        } else {
            line += ", parent is ";
            lstr_t rest = ancestors;
            bool first = true;
            while (!rest.empty()) {
                const lstr_t one = rest.cut(lstr_t(" -> "));
                if (!first)
                    line += " -> ";
                line += '"';
                line += one.view();
                line += '"';
                first = false;
            }
        }
        message(tree, "  Subsystem %s", line.c_str());
    });
}

}  // namespace utils

// ---- start-up and teardown ----

namespace detail {

void build_registry()
{
    data::subsystems = new impl::subsystems();
    data::parents = new impl::subsystem_parent();
    data::loggers = new impl::loggers();
    add_handle("", 2, true, true);
    data::thrg_log = new thread_group_t("log", "Async logger");
}

void register_runtime_subsystems()
{
    register_subsystem(SS_ALL, subsystem_t(0), lstr_t(""));
    register_subsystem(SS_LOGGER, SS_ALL, "Logger");
    register_subsystem(SS_RUNTIME, SS_ALL, "Runtime");
    register_subsystem(SS_DynaLIB, SS_RUNTIME, "DynaLIB");
    register_subsystem(SS_FILESYS, SS_RUNTIME, "FileSys");
    register_subsystem(SS_CACHE, SS_RUNTIME, "Cache");
    register_subsystem(SS_REGEXP, SS_RUNTIME, "RegExp");
    register_subsystem(SS_PROCESS, SS_RUNTIME, "Process");
    register_subsystem(SS_SVC, SS_PROCESS, "Service");
    register_subsystem(SS_ZLIB, SS_RUNTIME, "ZLib");
    register_subsystem(SS_ZIP, SS_ZLIB, "Zip");
    register_subsystem(SS_UNZIP, SS_ZLIB, "UnZip");
    register_subsystem(SS_ZrvArFS, SS_RUNTIME, "ZARFS");
    register_subsystem(SS_GOST, SS_RUNTIME, "GOST");
    register_subsystem(SS_GOST_PK, SS_GOST, "GOST/PK");
    register_subsystem(SS_GOST_X509, SS_GOST, "GOST/X509");
    register_subsystem(SS_GOST_VKO, SS_GOST, "GOST/VKO");
    register_subsystem(SS_BROTLI, SS_RUNTIME, "Brotli");
    register_subsystem(SS_ENVIRON, SS_RUNTIME, "Environ");
    consts::ex_check_period =
        static_cast<int64_t>(env::value("ZRVCSD_LOG_RECREATE_GAP", 5, 0, UINT64_MAX / 100000000)) * 100000000;
    data::key_logger_info = SS_LOGGER * 16 + LL_INFO;
    data::key_logger_error = SS_LOGGER * 16 + LL_ERROR;
    if (const char* specification = std::getenv("ZRVCSD_LOG_DEFAULT_LEVEL")) {
        try {
            check_specification(specification);
            set_default_level(specification);
        } catch (const std::exception& e) {
            // The reason quotes the value: an outside text of any size is
            // echoed only in part, cut on a character boundary.
            constexpr size_t echo_limit = 256;
            const std::string_view reason(e.what());
            size_t shown = std::min(reason.size(), echo_limit);
            while (shown < reason.size() && shown > 0 && (static_cast<unsigned char>(reason[shown]) & 0xC0) == 0x80)
                --shown;
            std::fprintf(stderr, "ZRVCSD_LOG_DEFAULT_LEVEL ignored: %.*s%s\n", static_cast<int>(shown), reason.data(),
                         shown < reason.size() ? "..." : "");
        }
    }
}

void shutdown_registry()
{
    if (!data::loggers)
        return;
    impl::loggers::s_in_dtor_.store(true);
    stop();
    clear();
}

}  // namespace detail

}  // namespace runtime::logging
