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

// Short pause while another thread holds a class; after a while the holder
// may have been preempted, so give the processor away instead of burning it.
void spin_pause(unsigned& spins)
{
    if (++spins < 64)
        __builtin_ia32_pause();
    else {
        spins = 0;
        sched_yield();
    }
}

}  // namespace

uintptr_t size_class_t::lock()
{
    unsigned spins = 0;
    for (;;) {
        const uintptr_t taken = head.exchange(0, std::memory_order_acquire);
        if (taken != 0)
            return taken;
        while (head.load(std::memory_order_relaxed) == 0)
            spin_pause(spins);
    }
}

bool size_class_t::pop(void*& block)
{
    const uintptr_t taken = lock();
    if (cached.load(std::memory_order_relaxed) == 0) {
        head.store(taken, std::memory_order_release);
        return false;
    }
    cached.fetch_sub(1, std::memory_order_relaxed);
    block = reinterpret_cast<void*>(taken);
    head.store(header_of(static_cast<char*>(block)), std::memory_order_release);
    return true;
}

bool size_class_t::push(void* block)
{
    const uintptr_t taken = lock();
    if (limit <= cached.load(std::memory_order_relaxed)) {
        head.store(taken, std::memory_order_release);
        return false;
    }
    cached.fetch_add(1, std::memory_order_relaxed);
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
    runtime::atomic_inc64(&sc.requests);
    void* found = nullptr;
    char* block;
    if (sc.pop(found)) {
        block = static_cast<char*>(found);
        const int32_t entries = sc.entries.fetch_sub(1, std::memory_order_relaxed) - 1;
        runtime::atomic_inc64(&sc.reused);
        log_block(block + header_size, "reuse", entries, size);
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
        const int32_t entries = sc.entries.fetch_add(1, std::memory_order_relaxed) + 1;
        log_block(object, "cache", entries, bytes);
        return;
    }
    runtime::atomic_inc64(&sc.freed);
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
