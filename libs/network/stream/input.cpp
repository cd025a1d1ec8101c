#include "network/stream/input.hpp"

#include <cstdlib>
#include <new>

#include "network/stream/buffer_debug.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/threads/atomic.hpp"

namespace network::stream::stat::input {
uint64_t ctors = 0, dtors = 0, size = 0;
}

namespace network::stream {

std::shared_ptr<input> input::make(size_t capacity)
{
    void* block = std::malloc(header_size() + capacity);
    if (!block)
        throw std::bad_alloc();
    const bool counted = runtime::monitoring::stat::enabled_s_;
    auto* buffer = new (block) input(capacity, counted);
    if (counted) {
        runtime::atomic_inc64(&stat::input::ctors);
        runtime::atomic_add64(&stat::input::size, header_size() + capacity);
    }
    if (const auto h = buffer_debug_handle())
        runtime::logging::message(h, "Buffer %p: %s %9zub data=%p %s", static_cast<void*>(buffer), "ctor",
                                  header_size() + capacity, static_cast<const void*>(buffer->data()),
                                  "network::stream::input");
    return std::shared_ptr<input>(buffer, [](input* p) {
        p->~input();
        std::free(p);
    });
}

input::~input()
{
    if (counted_) {
        runtime::atomic_inc64(&stat::input::dtors);
        runtime::atomic_add64(&stat::input::size, -static_cast<uint64_t>(header_size() + size_));
    }
}

void input::resize(size_t n)
{
    if (n > size_)
        exceptions_namespace::BUG_exception::raise("input buffer cannot be resized");
    if (counted_)
        runtime::atomic_add64(&stat::input::size, -static_cast<uint64_t>(size_ - n));
    size_ = static_cast<uint32_t>(n);
}

}  // namespace network::stream
