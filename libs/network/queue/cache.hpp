#pragma once
// The request object cache: the process-wide allocator of transmit request
// storage. Objects of up to 256 bytes fall into 64 size classes of 4-byte
// steps, each with a bounded free list guarded by its own spin lock (the list
// head word itself); larger objects are allocated and freed directly.
//
// Every block starts with a header of alignof(std::max_align_t) bytes, so the
// object behind it is aligned for any type. While a block is in use its header
// holds the class size; while it is cached, the address of the next cached
// block of its class. With ZRVCSD_NO_REQUEST_CACHE set at start the cache is
// off: objects are allocated at their exact size without a header.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/start/static_slot.hpp"

namespace network {
class request_queue;
}

namespace network::queue {

// A completion callback: true when the request's bytes were sent.
using callback_t = std::function<void(bool)>;

namespace cache {

inline constexpr size_t header_size = alignof(std::max_align_t);
inline constexpr size_t class_count = 64;
inline constexpr size_t class_step = 4;
inline constexpr size_t max_pooled_size = class_count * class_step;
inline constexpr uint32_t class_limit = 10000;

// Class index of an object of `size` bytes; class_count and above: oversize.
constexpr size_t class_index(size_t size) { return size == 0 ? 0 : (size - 1) / class_step; }
// The bytes a block of class `index` holds behind its header.
constexpr size_t class_size(size_t index) { return class_step * (index + 1); }

// One size class. `head` is the lock: 0 while a thread holds it, 1 when the
// list is empty, else the address of the first cached block. The list, the
// count and the counters change only under the lock; readers may load them
// at any time.
struct alignas(64) size_class_t {
    std::atomic<uintptr_t> head{1};
    std::atomic<uint32_t> cached{0};
    uint32_t limit = class_limit;
    uint64_t requests = 0;  // pooled allocations asked of this class
    uint64_t reused = 0;    // served from the list
    uint64_t freed = 0;     // returned blocks freed because the list was full
    std::atomic<int32_t> entries{0};  // gauge for logs and statistics

    // Counts a request and takes one cached block (its header's address);
    // false when none is cached.
    bool pop(void*& block);
    // Keeps `block` (a header's address); false, counted as freed and left to
    // the caller, when the list is full.
    bool push(void* block);
    // Blocks in the list, walked without the lock (for checks at rest).
    size_t list_length() const;

private:
    uintptr_t lock();
};

// (class size, requests, reused, entries, freed) of each class in use.
using stat_visitor_t = std::function<void(uint64_t, uint64_t, uint64_t, int64_t, uint64_t)>;

class cache {
public:
    cache() = default;
    // Frees every cached block; takes no lock (runs at exit).
    ~cache();
    cache(const cache&) = delete;
    cache& operator=(const cache&) = delete;

    // Storage for an object of `size` bytes, aligned for any type. Throws
    // std::bad_alloc when memory runs out.
    static void* get_block(size_t size);
    // Takes back the storage of an already destroyed object, as returned by
    // get_block. Null does nothing.
    static void put_block(void* object);

    // A queue of one reserved-size request with room for `capacity` bytes.
    static request_queue alloc(size_t capacity);
    static request_queue alloc(size_t capacity, const callback_t& callback);
    static request_queue alloc(size_t capacity, callback_t&& callback);

    // Visits every class that has served a request, smallest first.
    void statistics(const stat_visitor_t& visitor) const;

    size_class_t& size_class(size_t index) { return classes_[index]; }
    const size_class_t& size_class(size_t index) const { return classes_[index]; }

private:
    size_class_t classes_[class_count];
};

// The process-wide cache, built by the library's start-up.
extern runtime::static_slot_t<cache> g_cache;
// Switches read once at start: the cache is in use (no ZRVCSD_NO_REQUEST_CACHE);
// request and cache debug lines (ZRVCSD_NETWORK_REQUEST_DEBUG).
extern bool enabled;
extern bool debug;

}  // namespace cache
}  // namespace network::queue
