#include <atomic>
#include <typeinfo>

#include "network/detail/handler_guard.hpp"
#include "network/queue/requests.hpp"
#include "runtime/debug/mbuf.hpp"
#include "runtime/debug/monitoring.hpp"

namespace network::queue {

namespace {

bool monitoring_on() noexcept
{
    return std::atomic_ref<bool>(runtime::monitoring::stat::enabled_s_).load(std::memory_order_relaxed);
}

// "<request>: <operation> '<type>'"
void log_callback_op(const request& r, const char* operation)
{
    if (auto h = detail::debug_handle())
        runtime::logging::message(h, "%p: %s '%s'", static_cast<const void*>(&r), operation,
                                  request_type_name(r).c_str());
}

}  // namespace

request::request(void* storage_block) : request_queue::request(storage_block), stat_enabled(monitoring_on()) {}

request::request(void* storage_block, const callback_t& cb)
    : request_queue::request(storage_block), callback(cb), stat_enabled(monitoring_on())
{
}

request::request(void* storage_block, callback_t&& cb)
    : request_queue::request(storage_block), callback(std::move(cb)), stat_enabled(monitoring_on())
{
}

void request::mark_sent()
{
    sent = true;
    log_callback_op(*this, "marked as send");
}

void request::set_callback(const callback_t& cb)
{
    callback = cb;
    log_callback_op(*this, "setcb1");
}

void request::set_callback(callback_t&& cb)
{
    callback = std::move(cb);
    log_callback_op(*this, "setcb2");
}

void request::take_callback(request& other)
{
    if (&other != this) {
        callback = std::move(other.callback);
        other.callback = nullptr;
    }
    if (auto h = detail::debug_handle())
        runtime::logging::message(h, "%p: takecb %p '%s'", static_cast<void*>(this), static_cast<void*>(&other),
                                  request_type_name(*this).c_str());
}

void release_request(request* r) noexcept
{
    if (!r)
        return;
    if (r->callback)
        network::detail::run_guarded("Request callback handler has failed because of %s",
                                     [r] { r->callback(r->sent); });
    void* storage = r->storage;
    r->~request();
    cache::cache::put_block(storage);
}

std::string request_type_name(const request& r)
{
    const char* raw = typeid(r).name();
    if (*raw == '*')
        ++raw;
    runtime::mbuf_t name;
    name.demangle(raw);
    return name.text() ? name.text() : raw;
}

namespace detail {
void refuse_mutable(const char* what) { exceptions_namespace::BUG_exception::raise("%s", what); }
}  // namespace detail

namespace {
}  // namespace

void object_sizes(const object_visitor_t& visitor)
{
    using namespace network::impl;
    using text_t = std::shared_ptr<const std::string>;
    visitor("ZVCP: queue", sizeof(request_queue));
    visitor("ZVCP: output cloned", sizeof(request_from_cloned_data));
    visitor("ZVCP: output const", sizeof(request_from_const_data<output_stat::const_data>));
    visitor("ZVCP: output mutable", sizeof(request_from_mutable_data));
    visitor("ZVCP: output sh_string", sizeof(request_from_shared_string<text_t>));
    visitor("ZVCP: output partial string", sizeof(request_from_part_shared_string<text_t>));
    visitor("ZVCP: output sh_buffer", sizeof(request_from_sptr<output_stat::sptr, runtime::shared_char_array>));
    visitor("ZVCP: output string", sizeof(request_from_string<output_stat::from_string>));
    visitor("ZVCP: output reserved", sizeof(request_with_reserved_size));
    // What the transport layer makes of each received block: a request that
    // holds a shared reference to the block.
    visitor("ZVCP: input buffer", sizeof(request_from_sptr<output_stat::sptr, std::shared_ptr<void>>));
    visitor("ZVCP: input shared", sizeof(std::shared_ptr<void>));
}

namespace cache {
request_queue cache::alloc(size_t capacity)
{
    return make_request<impl::request_with_reserved_size>(capacity, "&&", callback_t(), capacity);
}
request_queue cache::alloc(size_t capacity, const callback_t& callback)
{
    return make_request<impl::request_with_reserved_size>(capacity, "&c", callback, capacity);
}
request_queue cache::alloc(size_t capacity, callback_t&& callback)
{
    return make_request<impl::request_with_reserved_size>(capacity, "&&", std::move(callback), capacity);
}
}  // namespace cache

}  // namespace network::queue

namespace network::impl {

request_with_reserved_size::~request_with_reserved_size()
{
    if (counted())
        output_stat::reserved_size::count_dtor(sizeof(*this) + capacity_);
    if (auto h = queue::detail::debug_handle())
        runtime::logging::message(h, "%p: dtor %p:%lu '%s'", static_cast<void*>(this), static_cast<void*>(begin_),
                                  static_cast<size_t>(end_ - begin_), queue::request_type_name(*this).c_str());
}

void request_with_reserved_size::commit(size_t n)
{
    if (n > room())
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "n <= room()");
    end_ += n;
}

void request_with_reserved_size::consume(size_t n)
{
    if (n > static_cast<size_t>(end_ - begin_))
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "n <= size()");
    begin_ += n;
}

request_from_mutable_data::~request_from_mutable_data()
{
    if (counted())
        output_stat::mutable_data::count_dtor(sizeof(*this) + length_);
    if (auto h = queue::detail::debug_handle())
        runtime::logging::message(h, "%p: dtor %p:%lu '%s'", static_cast<void*>(this), pointer_, length_,
                                  queue::request_type_name(*this).c_str());
}

request_from_cloned_data::~request_from_cloned_data()
{
    if (counted())
        output_stat::cloned_data::count_dtor(sizeof(*this) + length_);
    if (auto h = queue::detail::debug_handle())
        runtime::logging::message(h, "%p: dtor %p:%lu '%s'", static_cast<void*>(this), static_cast<void*>(bytes()),
                                  length_, queue::request_type_name(*this).c_str());
}

}  // namespace network::impl
