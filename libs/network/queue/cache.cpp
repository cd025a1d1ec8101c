#include "network/queue/cache.hpp"

#include <sched.h>

#include <new>

#include "network/start/statics.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/threads/atomic.hpp"

namespace network::queue::cache {

constinit runtime::static_slot_t<cache> g_cache;
bool enabled = true;
bool debug = false;

namespace {

static_assert(header_size >= sizeof(uintptr_t) && header_size % alignof(std::max_align_t) == 0);
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= header_size, "blocks from new[] must align their objects");

uintptr_t& header_of(char* block) { return *reinterpret_cast<uintptr_t*>(block); }

char* new_block(size_t bytes) { return new char[header_size + bytes]; }

runtime::logging::handle_t debug_handle()
{
    return debug ? runtime::logging::is_logged(runtime::logging::SS_REQDEBUG, runtime::logging::LL_ERROR) : 0;
}

void log_block(const void* object, const char* what, int32_t entries, size_t bytes)
{
    if (auto h = debug_handle())
        runtime::logging::message(h, "cache: object %p %s (%d entries, %p bytes)", object, what, entries,
                                  reinterpret_cast<void*>(bytes));
}

// Waiting for a class another thread holds: exponential back-off between
// attempts (fewer threads fight over the lock's cache line at once), and the
// processor given away when the holder seems preempted.
class backoff_t {
public:
    void pause()
    {
        if (rounds_ < 10) {
            for (unsigned i = 0; i < (1u << rounds_); ++i)
                __builtin_ia32_pause();
            ++rounds_;
        } else {
            sched_yield();
        }
    }

private:
    unsigned rounds_ = 0;
};

// Counters change only under their class's lock, so a relaxed load and store
// suffice (no locked instruction); readers load them atomically at any time.
void holder_add(uint64_t& counter, uint64_t amount)
{
    std::atomic_ref<uint64_t> ref(counter);
    ref.store(ref.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

}  // namespace

uintptr_t size_class_t::lock()
{
    backoff_t backoff;
    for (;;) {
        const uintptr_t taken = head.exchange(0, std::memory_order_acquire);
        if (taken != 0)
            return taken;
        do
            backoff.pause();
        while (head.load(std::memory_order_relaxed) == 0);
    }
}

bool size_class_t::pop(void*& block)
{
    const uintptr_t taken = lock();
    holder_add(requests, 1);
    const uint32_t count = cached.load(std::memory_order_relaxed);
    if (count == 0) {
        head.store(taken, std::memory_order_release);
        return false;
    }
    cached.store(count - 1, std::memory_order_relaxed);
    entries.store(entries.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    holder_add(reused, 1);
    block = reinterpret_cast<void*>(taken);
    head.store(header_of(static_cast<char*>(block)), std::memory_order_release);
    return true;
}

bool size_class_t::push(void* block)
{
    const uintptr_t taken = lock();
    const uint32_t count = cached.load(std::memory_order_relaxed);
    if (limit <= count) {
        holder_add(freed, 1);
        head.store(taken, std::memory_order_release);
        return false;
    }
    cached.store(count + 1, std::memory_order_relaxed);
    entries.store(entries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    header_of(static_cast<char*>(block)) = taken;
    head.store(reinterpret_cast<uintptr_t>(block), std::memory_order_release);
    return true;
}

size_t size_class_t::list_length() const
{
    size_t n = 0;
    for (uintptr_t at = head.load(std::memory_order_acquire); at > 1; at = header_of(reinterpret_cast<char*>(at)))
        ++n;
    return n;
}

cache::~cache()
{
    for (size_t k = class_count; k-- > 0;) {
        size_class_t& sc = classes_[k];
        uintptr_t at = sc.head.load(std::memory_order_relaxed);
        while (sc.cached.load(std::memory_order_relaxed) > 0 && at > 1) {
            char* block = reinterpret_cast<char*>(at);
            at = header_of(block);
            sc.cached.fetch_sub(1, std::memory_order_relaxed);
            delete[] block;
        }
        sc.head.store(1, std::memory_order_relaxed);
    }
}

void* cache::get_block(size_t size)
{
    if (!enabled)
        return new char[size];
    if (size > max_pooled_size) {
        if (size > SIZE_MAX - header_size - class_step)
            throw std::bad_alloc();
        const size_t rounded = (size + class_step - 1) / class_step * class_step;
        char* block = new_block(rounded);
        header_of(block) = rounded;
        if (auto h = debug_handle())
            runtime::logging::message(h, "cache: object %p pure  (%p bytes)", block + header_size,
                                      reinterpret_cast<void*>(size));
        return block + header_size;
    }
    const size_t k = class_index(size);
    const size_t bytes = class_size(k);
    size_class_t& sc = g_cache->classes_[k];
    void* found = nullptr;
    char* block;
    if (sc.pop(found)) {
        block = static_cast<char*>(found);
        log_block(block + header_size, "reuse", sc.entries.load(std::memory_order_relaxed), size);
    } else {
        block = new_block(bytes);
        log_block(block + header_size, "alloc", sc.entries.load(std::memory_order_relaxed), size);
    }
    header_of(block) = bytes;
    return block + header_size;
}

void cache::put_block(void* object)
{
    if (!enabled) {
        delete[] static_cast<char*>(object);
        return;
    }
    if (!object)
        return;
    char* block = static_cast<char*>(object) - header_size;
    const uintptr_t bytes = header_of(block);
    const size_t k = class_index(bytes);
    if (k >= class_count) {
        delete[] block;
        if (auto h = debug_handle())
            runtime::logging::message(h, "cache: object %p dropd (%p bytes)", object, reinterpret_cast<void*>(bytes));
        return;
    }
    size_class_t& sc = g_cache->classes_[k];
    if (sc.push(block)) {
        log_block(object, "cache", sc.entries.load(std::memory_order_relaxed), bytes);
        return;
    }
    delete[] block;
    log_block(object, "freed", sc.entries.load(std::memory_order_relaxed), bytes);
}

void cache::statistics(const stat_visitor_t& visitor) const
{
    for (size_t k = 0; k < class_count; ++k) {
        const size_class_t& sc = classes_[k];
        const uint64_t requests = runtime::atomic_load64(&sc.requests);
        if (requests == 0)
            continue;
        visitor(class_size(k), requests, runtime::atomic_load64(&sc.reused),
                sc.entries.load(std::memory_order_relaxed), runtime::atomic_load64(&sc.freed));
    }
}

}  // namespace network::queue::cache
