#include "network/queue/request_queue.hpp"

#include "network/queue/requests.hpp"

namespace network {

void request_queue::clear() noexcept
{
    queue::request* r = head_;
    head_ = tail_ = nullptr;
    while (r) {
        queue::request* following = r->next;
        r->next = nullptr;
        queue::release_request(r);
        r = following;
    }
}

size_t request_queue::total_size() const noexcept
{
    size_t total = 0;
    for (const queue::request* r = head_; r; r = r->next)
        total += r->size();
    return total;
}

void request_queue::copy_to(std::string& out) const
{
    out.clear();
    for (const queue::request* r = head_; r; r = r->next) {
        const auto bytes = r->buffer();
        if (bytes.size())
            out.append(static_cast<const char*>(bytes.data()), bytes.size());
    }
}

request_queue request_queue::clone(const request_queue& source)
{
    request_queue result;
    for (const queue::request* r = source.head_; r; r = r->next) {
        const auto bytes = r->buffer();
        result.append(impl::make_request_from_cloned_data(bytes.data(), bytes.size()));
    }
    return result;
}

request_queue request_queue::extract_callbacks(const request_queue& source)
{
    request_queue result;
    for (queue::request* r = source.head_; r; r = r->next) {
        if (!r->has_callback())
            continue;
        request_queue carrier = queue::cache::cache::alloc(0);
        carrier.head()->take_callback(*r);
        result.append(std::move(carrier));
    }
    return result;
}

}  // namespace network
