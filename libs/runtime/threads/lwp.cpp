#include "runtime/threads/lwp.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <stdexcept>

#include <pthread.h>
#include <sys/resource.h>

#include "runtime/system/retry_eintr.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/errors/errno_guard.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/platform/thread_ids.hpp"
#include "runtime/process/process.hpp"
#include "runtime/system/sysids.hpp"

namespace runtime {

namespace runnable {
std::atomic<uint32_t> last_serial{0};
thread_local runnable_t* self = nullptr;
const std::string default_name = "noname";
// Built by the start-up, kept to exit: threads may still end during exit.
constinit static_slot_t<std::function<void()>> exit_hook_slot;
constinit std::function<void()>& exit_hook = *exit_hook_slot;

namespace {

struct registry_t {
    std::mutex lock;
    std::vector<runnable_t*> objects;
};

// Never destroyed: detached threads may still end during process exit.
registry_t& registry()
{
    static registry_t* r = new registry_t;
    return *r;
}

[[gnu::always_inline]] inline void log_registry_failure(const runnable_t& object, const char* format,
                                                        const std::exception& e)
{
    errno_guard_t guard;
    exceptions::log_exception(0, logging::SS_PROCESS, format, object.name.c_str(), &e);
}

void run_exit_hook() noexcept
{
    try {
        if (exit_hook)
            exit_hook();
    } catch (...) {
    }
}

}  // namespace
}  // namespace runnable

runnable_t::runnable_t() : serial(runnable::last_serial.fetch_add(1) + 1)
{
    try {
        auto& r = runnable::registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.objects.erase(std::remove(r.objects.begin(), r.objects.end(), this), r.objects.end());
        r.objects.push_back(this);
    } catch (const std::exception& e) {
        runnable::log_registry_failure(*this, "%s: Adding self failed because of %s", e);
    }
}

runnable_t::~runnable_t() { unregister(); }

void runnable_t::unregister() noexcept
{
    try {
        auto& r = runnable::registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.objects.erase(std::remove(r.objects.begin(), r.objects.end(), this), r.objects.end());
    } catch (const std::exception& e) {
        runnable::log_registry_failure(*this, "%s: Removing self failed because of %s", e);
    }
}

bool runnable_t::is_current() const
{
    return handle.load() == static_cast<uintptr_t>(::pthread_self());
}

runnable_t* runnable_t::current() { return runnable::self; }

const std::string& runnable_t::current_name()
{
    return runnable::self ? runnable::self->name : runnable::default_name;
}

std::string runnable_t::current_kind() { return runnable::self ? runnable::self->kind() : "noname"; }

void runnable_t::for_each(const std::function<void(runnable_t&)>& fn)
{
    if (!fn)
        throw std::bad_function_call();
    auto& r = runnable::registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (runnable_t* object : r.objects)
        fn(*object);
}

std::vector<std::string> runnable_t::running_list()
{
    std::vector<std::string> texts;
    for_each([&](runnable_t& object) {
        std::lock_guard<std::mutex> guard(object.lock);
        std::string text = object.kind();
        text += format("#%06lu/%06lu ", static_cast<unsigned long>(object.process_id),
                       static_cast<unsigned long>(object.thread_id));
        if (object.name.find(' ') != std::string::npos)
            text += "\"" + object.name + "\"";
        else
            text += object.name;
        texts.push_back(std::move(text));
    });
    return texts;
}

runnable_t::adopt_t::adopt_t(runnable_t& object)
{
    runnable::self = &object;
    object.thread_id = utilities::sysids::thread_id();
    object.process_id = utilities::sysids::pid();
    object.handle = static_cast<uintptr_t>(::pthread_self());
}

runnable_t::adopt_t::~adopt_t()
{
    runnable::run_exit_hook();
    runnable::self = nullptr;
}

namespace lwp {

namespace stat {
uint64_t ctor = 0, dtor = 0, joined = 0, collected = 0;
}

namespace {

// A manual-reset event.
class event_t {
public:
    void set()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        signalled_ = true;
        cv_.notify_all();
    }
    // False on time-out; INT64_MAX ticks waits without limit.
    bool wait(int64_t ticks)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (ticks == INT64_MAX) {
            cv_.wait(guard, [&] { return signalled_; });
            return true;
        }
        const auto limit = std::chrono::nanoseconds(ticks > INT64_MAX / 10 ? INT64_MAX : ticks * 10);
        return cv_.wait_for(guard, limit, [&] { return signalled_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

}  // namespace

struct group_t {
    std::string short_name;
    std::string long_name;
    std::list<std::shared_ptr<impl>> threads;
    std::mutex lock;
    uint32_t sequence = 0;
    uint32_t finished = 0;
    uint64_t totals[4] = {};
    std::atomic<uint32_t> refs{0};
};

namespace {

struct groups_t {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<group_t>> by_name;
};

// Group records live until process exit and are never destroyed.
groups_t& g_groups()
{
    static groups_t* g = new groups_t;
    return *g;
}

}  // namespace

class impl final : public lwp_t {
public:
    impl(body_t b, kind_fn_t k, group_t* g) : body(std::move(b)), kind_fn(std::move(k)), group(g)
    {
        atomic_inc64(&stat::ctor);
    }
    ~impl() override
    {
        unregister();
        // A joinable thread nobody joined: let the system reclaim it.
        if (joinable && !joined.load())
            ::pthread_detach(thread);
        atomic_inc64(&stat::dtor);
    }

    std::string kind() const override
    {
        if (kind_fn)
            return kind_fn();
        return joinable ? "thr" : "lwp";
    }

    bool join(int64_t timeout) override
    {
        if (joined.load())
            return true;
        if (!joinable) {
            errno = EINVAL;
            return false;
        }
        if (is_current())
            exceptions_namespace::BUG_exception::raise("joining self");
        if (!finished.wait(timeout))
            return false;
        atomic_inc64(&stat::joined);
        if (!joined.exchange(true))
            ::pthread_join(thread, nullptr);
        std::lock_guard<std::mutex> guard(lock);
        self_ref.reset();
        return true;
    }

    static void* thunk(void* arg);
    void hand_over(std::shared_ptr<impl>&& keep);

    body_t body;
    kind_fn_t kind_fn;
    std::shared_ptr<impl> self_ref;
    event_t finished;
    pthread_t thread{};
    bool joinable = false;
    std::atomic<bool> joined{false};
    group_t* group;
};

std::atomic<std::shared_ptr<gc_t>> g_gc;

namespace {

// The collector's own group ("Threads garbage collector").
const thread_group_t& g_gc_grp()
{
    static const thread_group_t* g = new thread_group_t("tgc", "Threads garbage collector");
    return *g;
}

}  // namespace

void* impl::thunk(void* arg)
{
    auto* p = static_cast<impl*>(arg);
    std::shared_ptr<impl> keep;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        runnable::self = p;
        p->thread_id = utilities::sysids::thread_id();
        p->process_id = utilities::sysids::pid();
        const uintptr_t h = p->handle.load();
        if (h == 0 || h == no_handle)
            p->handle = static_cast<uintptr_t>(::pthread_self());
        keep = std::move(p->self_ref);
        platform::set_current_thread_name(p->name);
    }
    try {
        if (p->body)
            p->body();
    } catch (...) {
    }
    p->body = nullptr;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        runnable::run_exit_hook();
        runnable::self = nullptr;
        p->finished.set();
    }
    p->hand_over(std::move(keep));
    return nullptr;
}

void impl::hand_over(std::shared_ptr<impl>&& keep)
{
    if (!group)
        return;
    std::lock_guard<std::mutex> guard(group->lock);
    group->threads.remove(keep);
    ++group->finished;  // the four per-thread figures are zero here
    if (const auto gc = g_gc.load())
        gc->take(std::move(keep));
}

}  // namespace lwp

namespace {

std::shared_ptr<lwp_t> start_thread(lwp::group_t* group, const char* name, lwp_t::body_t body,
                                    lwp_t::kind_fn_t kind)
{
    auto t = std::make_shared<lwp::impl>(std::move(body), std::move(kind), group);
    if (!group && !name)
        throw std::logic_error("basic_string: construction from null is not valid");
    // Held until the handle is stored: the thread's entry waits for it.
    std::unique_lock<std::mutex> started(t->lock);
    if (group) {
        std::lock_guard<std::mutex> guard(group->lock);
        group->threads.push_back(t);
        t->name = group->short_name + ":" + std::to_string(++group->sequence);
    } else {
        t->name = name;
    }
    t->joinable = group != nullptr;
    t->self_ref = t;

    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    ::pthread_attr_setstacksize(&attr, lwp::stack_size);
    if (!group)
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, lwp::impl::thunk, t.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        t->handle = runnable_t::no_handle;
        t->self_ref.reset();
        started.unlock();
        if (group) {
            std::lock_guard<std::mutex> guard(group->lock);
            group->threads.remove(t);
        }
        exceptions_namespace::lwp_exception::raise("unable to create LWP \"%s\" because of %s", t->name.c_str(),
                                                   errno_text(rc).c_str());
    }
    t->handle = static_cast<uintptr_t>(thread);
    t->thread = thread;
    return t;
}

}  // namespace

std::shared_ptr<lwp_t> lwp_t::start(const thread_group_t& group, body_t body, kind_fn_t kind)
{
    return start_thread(group.record(), nullptr, std::move(body), std::move(kind));
}

std::shared_ptr<lwp_t> lwp_t::start(const char* name, body_t body, kind_fn_t kind)
{
    return start_thread(nullptr, name, std::move(body), std::move(kind));
}

namespace lwp {

size_t stack_size_from(const char* text)
{
    constexpr size_t fallback = 524288, lowest = 65536;
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || errno == ERANGE || *text == '-')
        return fallback;
    unsigned long long scale = 1;
    if (*end == 'K' || *end == 'k')
        scale = 1ULL << 10;
    else if (*end == 'M' || *end == 'm')
        scale = 1ULL << 20;
    else if (*end == 'G' || *end == 'g')
        scale = 1ULL << 30;
    else if (*end != '\0')
        return fallback;
    if (scale != 1 && end[1] != '\0')
        return fallback;
    if (v > SIZE_MAX / scale)
        return fallback;
    return std::max<size_t>(static_cast<size_t>(v * scale), lowest);
}

size_t stack_size = 524288;  // the start-up sets it from ZRVCSD_THREAD_STACK_SIZE

void sleep(int64_t ticks)
{
    if (ticks <= 0)
        return;
    struct timespec want {
        static_cast<time_t>(ticks / 100000000), static_cast<long>(ticks % 100000000) * 10
    };
    // An interrupted sleep leaves the time still to sleep in `want`.
    retry_eintr([&] { return ::nanosleep(&want, &want); });
}

void report_threads(logging::handle_t handle)
{
    if (!handle)
        return;
    process::info_t info;
    process::info(info);
    const std::vector<std::string> texts = runnable_t::running_list();
    const unsigned long n = texts.size();
    logging::message(handle, "There %s %lu running thread%s (%u system)", n == 1 ? "is" : "are", n,
                     n == 1 ? "" : "s", static_cast<unsigned>(info.threads));
    std::string line;
    const auto flush = [&] {
        line.resize(line.size() - 2);  // the final ", "
        logging::message(handle, "Threads: %s", line.c_str());
        line.clear();
    };
    for (const auto& t : texts) {
        line += t;
        line += ", ";
        if (line.size() > 64)
            flush();
    }
    if (!line.empty())
        flush();
}

void report_stack_size(logging::handle_t handle)
{
    if (!handle)
        return;
    size_t thread_default = 0;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &thread_default);
        ::pthread_attr_destroy(&attr);
    }
    struct rlimit rl {};
    ::getrlimit(RLIMIT_STACK, &rl);
    const auto kb = [](rlim_t v) { return static_cast<uint32_t>(static_cast<int64_t>(v) / 1024); };
    logging::message(handle, "Stack size: thread %luKB (%luKB configured), process %luKB (%luKB maximum)",
                     static_cast<unsigned long>(static_cast<uint32_t>(thread_default / 1024)),
                     static_cast<unsigned long>(static_cast<uint32_t>(stack_size / 1024)),
                     static_cast<unsigned long>(kb(rl.rlim_cur)), static_cast<unsigned long>(kb(rl.rlim_max)));
}

gc_t::gc_t() = default;

gc_t::~gc_t()
{
    if (!stopped)
        stop();
}

void gc_t::start()
{
    auto gc = std::make_shared<gc_t>();
    gc->thread = lwp_t::start(
        g_gc_grp(), [raw = gc.get()] { raw->run(); }, [] { return std::string("tgc"); });
    if (auto old = g_gc.exchange(gc))
        old->stop();
}

bool gc_t::take(std::shared_ptr<impl> t)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (stop_requested)
        return false;
    pending.push_back(std::move(t));
    return true;
}

void gc_t::run()
{
    std::unique_lock<std::mutex> guard(mutex);
    uint64_t collected = 0;
    // Whatever is pending when the stop arrives is still joined: the last pass
    // runs after stop_requested is seen, and take() refuses from then on.
    for (bool last = false; !last;) {
        if (!stop_requested)
            wakeup.wait_for(guard, std::chrono::seconds(5));
        last = stop_requested;
        std::vector<std::shared_ptr<impl>> batch;
        batch.swap(pending);
        guard.unlock();
        for (auto& t : batch) {
            if (!t || t->joined.load())
                continue;
            if (verbose) {
                errno_guard_t eg;
                if (const auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_DEBUG3))
                    logging::message(h, "Collecting not joined thread \"%s\"", t->name.c_str());
            }
            t->join(100000000);  // one second
            atomic_inc64(&stat::collected);
            ++collected;
        }
        batch.clear();
        guard.lock();
    }
    guard.unlock();
    if (verbose) {
        errno_guard_t eg;
        if (const auto h = logging::is_logged(logging::SS_PROCESS, logging::LL_TRACE))
            logging::message(h, "Total %s threads collected", std::to_string(collected).c_str());
    }
}

void gc_t::stop()
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop_requested = true;
        wakeup.notify_one();
    }
    if (thread && !thread->is_current())
        thread->join(INT64_MAX);
    stopped = true;
}

namespace {

// At exit: takes the collector out and stops it.
struct gc_m_t {
    ~gc_m_t()
    {
        if (auto gc = g_gc.exchange(nullptr)) {
            gc->verbose = logging::available();
            if (!gc->stopped)
                gc->stop();
        }
    }
} gc_m;

}  // namespace
}  // namespace lwp

thread_group_t::thread_group_t(const std::string& short_name, const std::string& long_name)
{
    auto& groups = lwp::g_groups();
    std::lock_guard<std::mutex> guard(groups.lock);
    auto& slot = groups.by_name[short_name];
    if (!slot) {
        slot = std::make_unique<lwp::group_t>();
        slot->short_name = short_name;
        slot->long_name = long_name;
    }
    group_ = slot.get();
    group_->refs.fetch_add(1);
}

thread_group_t::thread_group_t(lwp::group_t* record) : group_(record) { group_->refs.fetch_add(1); }

thread_group_t::thread_group_t(const thread_group_t& other) : thread_group_t(other.group_) {}

thread_group_t& thread_group_t::operator=(const thread_group_t& other)
{
    if (group_ != other.group_) {
        thread_group_t old(*this);
        other.group_->refs.fetch_add(1);
        if (group_->refs.fetch_sub(1) == 1)
            join_all();
        group_ = other.group_;
    }
    return *this;
}

thread_group_t::~thread_group_t()
{
    if (group_->refs.fetch_sub(1) == 1)
        join_all();
}

const std::string& thread_group_t::short_name() const { return group_->short_name; }
const std::string& thread_group_t::long_name() const { return group_->long_name; }

void thread_group_t::join_all() const
{
    std::list<std::shared_ptr<lwp::impl>> copy;
    {
        std::lock_guard<std::mutex> guard(group_->lock);
        copy = group_->threads;
    }
    for (auto& t : copy)
        if (!t->is_current())
            t->join(INT64_MAX);
}

lwp::group_statistics_t thread_group_t::statistics() const
{
    lwp::group_statistics_t s;
    std::lock_guard<std::mutex> guard(group_->lock);
    s.running = static_cast<uint32_t>(group_->threads.size());
    s.all = group_->finished + s.running;
    for (int i = 0; i < 4; ++i)
        s.totals[i] = group_->totals[i];
    return s;
}

void thread_group_t::for_each(const std::function<void(const thread_group_t&)>& fn)
{
    std::vector<lwp::group_t*> records;
    {
        auto& groups = lwp::g_groups();
        std::lock_guard<std::mutex> guard(groups.lock);
        for (auto& [name, record] : groups.by_name)
            records.push_back(record.get());
    }
    for (auto* r : records)
        fn(thread_group_t(r));
}

}  // namespace runtime
