#pragma once
// Transmit requests and the request queue in which all outgoing data travels
// down the network stack.
//
// A request stands for one run of bytes with an optional completion callback
// that learns whether those bytes were sent. Requests live only inside a
// network::request_queue: every factory (network/queue/requests.hpp) returns a
// queue of one new request, queues are moved and joined, never copied, and a
// request ends when the queue that holds it last is destroyed, cleared or
// assigned over: its callback then runs with its sent flag.
//
// Walking a queue: for (auto* r = q.head(); r; r = r->next) ... r->size() ...
// A queue and its requests are used by one thread at a time; hand a queue to
// another thread by moving it.

#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "network/queue/cache.hpp"

namespace network::queue {
class request;
namespace detail {
struct queue_access;
}
}  // namespace network::queue

namespace network {

class request_queue {
public:
    // The link of every request: its place in a queue and its storage block.
    class request {
    public:
        request(const request&) = delete;
        request& operator=(const request&) = delete;

        // The next request of the queue; null for the last and outside a queue.
        queue::request* next = nullptr;
        // The block the object was built in (its own address), handed back to
        // the cache after the destructor has run.
        void* const storage;

    protected:
        explicit request(void* storage_block) noexcept : storage(storage_block) {}
        virtual ~request() = default;
    };

    request_queue() noexcept = default;
    request_queue(request_queue&& other) noexcept : head_(other.head_), tail_(other.tail_)
    {
        other.head_ = other.tail_ = nullptr;
    }
    // Ends this queue's own requests first; self-assignment does nothing.
    request_queue& operator=(request_queue&& other) noexcept;
    request_queue(const request_queue&) = delete;
    request_queue& operator=(const request_queue&) = delete;
    ~request_queue() { clear(); }

    bool empty() const noexcept { return head_ == nullptr; }
    // The first and last requests (null when empty). Through them users look
    // at, mark or take over the callbacks of requests; the chain itself
    // changes only through the queue's operations.
    queue::request* head() const noexcept { return head_; }
    queue::request* tail() const noexcept { return tail_; }

    // Moves all of `other` behind this queue's last request; `other` ends empty.
    void append(request_queue&& other) noexcept;
    // Moves all of `other`, in order, in front of this queue's first request.
    void splice_front(request_queue&& other) noexcept;
    // Detaches the first request as a queue of its own (empty when empty).
    request_queue pop_front() noexcept;
    // Ends every request in order (callbacks run with their sent flags).
    void clear() noexcept;

    // The bytes this queue puts on the wire.
    size_t total_size() const noexcept;
    // Replaces `out` by the bytes of all requests, in order.
    void copy_to(std::string& out) const;

    // Private copies of every request's bytes, in order, without callbacks.
    static request_queue clone(const request_queue& source);
    // One empty request per request of `source` that has a callback, in order,
    // each having taken that callback over; `source` keeps its data.
    static request_queue extract_callbacks(const request_queue& source);

private:
    friend struct queue::detail::queue_access;
    explicit request_queue(queue::request* single) noexcept;

    queue::request* head_ = nullptr;
    queue::request* tail_ = nullptr;
};

using sh_request_queue = std::shared_ptr<request_queue>;

}  // namespace network

namespace network::queue {

// The base of every request kind. Built only by the factories, in storage
// from the cache; ended only by release_request.
class request : public request_queue::request {
public:
    using callback_t = queue::callback_t;

    virtual boost::asio::const_buffer buffer() const = 0;
    // The same bytes, writable; kinds over bytes they may not change refuse it
    // with BUG_exception.
    virtual boost::asio::mutable_buffer mutable_buffer() = 0;

    const char* data() const { return static_cast<const char*>(buffer().data()); }
    size_t size() const { return buffer().size(); }
    char* mutable_data() { return static_cast<char*>(mutable_buffer().data()); }

    // The bytes went to the socket: the callback will report true.
    void mark_sent();
    bool is_sent() const noexcept { return sent; }
    bool has_callback() const noexcept { return static_cast<bool>(callback); }
    void set_callback(const callback_t& cb);
    void set_callback(callback_t&& cb);
    // Moves the other request's callback (or its absence) into this one.
    void take_callback(request& other);

protected:
    explicit request(void* storage_block);
    request(void* storage_block, const callback_t& cb);
    request(void* storage_block, callback_t&& cb);
    ~request() override = default;

    // Whether this object counts its life in its statistics group (the
    // monitoring switch as it was at construction).
    bool counted() const noexcept { return stat_enabled; }

private:
    friend void release_request(request* r) noexcept;

    callback_t callback;
    bool sent = false;
    const bool stat_enabled;
};

// Runs the request's callback with its sent flag (an escaping exception is
// logged on "Network" and goes no further), destroys it and returns its
// storage to the cache. Null does nothing.
void release_request(request* r) noexcept;

// The request's class name for logs, demangled.
std::string request_type_name(const request& r);

namespace detail {
struct queue_access {
    static request_queue single(request* r) noexcept { return request_queue(r); }
};
}  // namespace detail

}  // namespace network::queue

namespace network {

inline request_queue::request_queue(queue::request* single) noexcept : head_(single), tail_(single) {}

inline request_queue& request_queue::operator=(request_queue&& other) noexcept
{
    if (this != &other) {
        clear();
        head_ = other.head_;
        tail_ = other.tail_;
        other.head_ = other.tail_ = nullptr;
    }
    return *this;
}

inline void request_queue::append(request_queue&& other) noexcept
{
    if (other.empty() || this == &other)
        return;
    if (empty())
        head_ = other.head_;
    else
        tail_->next = other.head_;
    tail_ = other.tail_;
    other.head_ = other.tail_ = nullptr;
}

inline void request_queue::splice_front(request_queue&& other) noexcept
{
    if (other.empty() || this == &other)
        return;
    if (empty())
        tail_ = other.tail_;
    else
        other.tail_->next = head_;
    head_ = other.head_;
    other.head_ = other.tail_ = nullptr;
}

inline request_queue request_queue::pop_front() noexcept
{
    if (empty())
        return {};
    queue::request* first = head_;
    head_ = first->next;
    if (!head_)
        tail_ = nullptr;
    first->next = nullptr;
    return request_queue(first);
}

}  // namespace network
