#include "network/layers/transformation_layer.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "network/detail/handler_guard.hpp"
#include "network/discovery/discovery_layer.hpp"
#include "network/queue/cache.hpp"
#include "network/queue/requests.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/durations.hpp"

namespace logging = runtime::logging;

namespace network {

namespace layers {
bool transport_layer_debug = false;
}  // namespace layers

namespace {

using guard_t = runtime::syncers::spinlock::guard_t;

// A debug line's handle at `level` of "Transport/Debug" while the switch is on.
logging::handle_t debug_handle(unsigned level)
{
    return layers::transport_layer_debug ? logging::is_logged(logging::SS_TRDEBUG, level) : 0;
}

size_t count_requests(const request_queue& q)
{
    size_t n = 0;
    for (auto* r = q.head(); r; r = r->next)
        ++n;
    return n;
}

// A "<name>: ... %s bytes in %s requests ..." line at DEBUG: the two counts
// follow the name in full width; the format's other arguments come after them.
#define LOG_SIZES(format, name, bytes, requests, ...)                                                                  \
    do {                                                                                                               \
        if (auto sizes_h = debug_handle(logging::LL_DEBUG))                                                            \
            logging::message(sizes_h, format, (name).c_str(), std::to_string(bytes).c_str(),                           \
                             std::to_string(requests).c_str() __VA_OPT__(, ) __VA_ARGS__);                             \
    } while (0)

void log_event(const std::string& name, const char* event)
{
    if (auto h = debug_handle(logging::LL_ERROR))
        logging::message(h, "%s: %s", name.c_str(), event);
}

// Logs an exception caught by a handler that carries on.
void log_caught(const char* format, const std::exception* e)
{
    exceptions::log_exception(0, logging::SS_NETLRTRANSFORM, format, e);
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

// ---- creation ----

transformation_layer::transformation_layer(const boost::asio::executor& executor, const layer_settings_t& settings,
                                           const lower_factory_t& make_lower)
    : outgoing_chain_(std::make_shared<outcoming_chain_t>()),
      incoming_chain_(std::make_shared<incoming_chain_t>()),
      settings_(settings),
      executor_(executor)
{
    if (!make_lower)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "make_lower");
    boost::asio::executor lower_executor = settings.lower_executor ? settings.lower_executor : executor;
    lower_ = make_lower(std::move(lower_executor), settings_);
    if (!lower_)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "lower_.get()");
    strand_ = settings.lower_executor ? make_strand(executor) : lower_->strand();
}

std::shared_ptr<transformation_layer> transformation_layer::create(const boost::asio::executor& executor,
                                                                   const layer_settings_t& settings)
{
    return create(executor, settings, [](boost::asio::executor&& lower, const layer_settings_t& record) {
        return sh_discovery_layer(discovery_layer::create(std::move(lower), record));
    });
}

std::shared_ptr<transformation_layer> transformation_layer::create(const boost::asio::executor& executor,
                                                                   const layer_settings_t& settings,
                                                                   const lower_factory_t& make_lower)
{
    std::shared_ptr<transformation_layer> layer(new transformation_layer(executor, settings, make_lower));
    std::weak_ptr<transformation_layer> weak = layer;
    layer->lower_->set_events(layer);
    layer->send_completion_ = [weak] {
        if (auto self = weak.lock())
            self->send_completion_handler();
    };
    layer->send_completion1_ = [weak] {
        if (auto self = weak.lock())
            self->send_completion1_handler();
    };
    layer->deliver_ = [weak] {
        if (auto self = weak.lock())
            self->deliver_requests();
    };
    return layer;
}

transformation_layer::~transformation_layer() = default;

template <class F>
void transformation_layer::post(F&& f)
{
    if (!strand_) {
        detail::run_guarded("Transformation handler has failed because of %s", std::forward<F>(f));
        return;
    }
    ++posted_;
    strand_->post([f = std::forward<F>(f), weak = weak_from_this()]() mutable {
        if (auto self = weak.lock())
            --self->posted_;
        detail::run_guarded("Transformation handler has failed because of %s", f);
    });
}

void transformation_layer::set_events(const std::shared_ptr<transformation_layer_events>& events) { events_ = events; }

// ---- sending ----

void transformation_layer::async_send(request_queue&& data)
{
    auto group = std::make_shared<req_wrapper_t>();
    group->queue = std::move(data);
    send_group(std::move(group));
}

void transformation_layer::async_send_and_handshake(request_queue&& data)
{
    auto group = std::make_shared<req_wrapper_t>();
    group->queue = std::move(data);
    group->handshake = true;
    send_group(std::move(group));
}

void transformation_layer::async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter)
{
    if (!filter)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "filter.get()");
    auto group = std::make_shared<req_wrapper_t>();
    group->queue = std::move(data);
    group->adds_filter = true;
    // Runs when the batch that ends with this group has been written, before
    // the next one is gathered; with false (dropped) it does nothing.
    std::weak_ptr<transformation_layer> weak = weak_from_this();
    group->queue.append(queue::cache::cache::alloc(0, [weak, filter](bool sent) {
        if (!sent)
            return;
        if (auto self = weak.lock())
            self->add_outcoming_filter(filter);
    }));
    send_group(std::move(group));
}

void transformation_layer::send_group(sh_req_t group)
{
    if (debug_handle(logging::LL_DEBUG))
        LOG_SIZES("%s: async_send have of %s bytes in %s requests", name(), group->queue.total_size(),
                  count_requests(group->queue));
    const size_t size = group->queue.total_size();
    uint64_t held = 0;
    {
        guard_t lock(send_lock_);
        held = pending_bytes_ + size;
        if (held <= max_pending_bytes)
            pending_bytes_ = held;
    }
    const bool admitted = held <= max_pending_bytes;
    if (!admitted) {
        if (auto h = logging::is_logged(logging::SS_NETLRTRANSFORM, logging::LL_ERROR))
            logging::message(h, "%s: %s bytes wait to be sent, more than the limit of %s bytes: disconnecting",
                             name().c_str(), std::to_string(held).c_str(),
                             std::to_string(max_pending_bytes).c_str());
        group.reset();
        fail_send();
        return;
    }
    try {
        process_more_requests(std::move(group));
    } catch (...) {
        fail_send();
        throw;
    }
}

void transformation_layer::fail_send()
{
    cleanup();
    lower_->disconnect();
}

transformation_layer::sh_req_t transformation_layer::next_block()
{
    sh_req_t group = pending_.front();
    request_queue& q = group->queue;
    const size_t block = settings_.block_size;
    if (block == 0 || (q.empty() && !sliced_)) {
        pending_.pop_front();
        return group;
    }
    if (sliced_ || q.head()->size() > block) {
        // Slices of a request larger than a block. Each slice holds the
        // request it points into, so that the bytes outlive every batch that
        // carries them, whenever the request itself is let go.
        if (!sliced_)
            sliced_ = std::make_shared<request_queue>(q.pop_front());
        queue::request* whole = sliced_->head();
        const size_t length = whole->size();
        const size_t n = std::min(length - head_offset_, block);
        auto piece = std::make_shared<req_wrapper_t>();
        piece->queue = impl::make_request_from_sptr(std::shared_ptr<void>(sliced_), whole->data() + head_offset_, n);
        head_offset_ += n;
        if (head_offset_ == length) {
            request_queue carrier = queue::cache::cache::alloc(0);
            carrier.head()->take_callback(*whole);
            piece->queue.append(std::move(carrier));
            sliced_.reset();
            head_offset_ = 0;
            if (q.empty()) {
                pending_.pop_front();
                piece->handshake = group->handshake;
                piece->adds_filter = group->adds_filter;
            }
        }
        return piece;
    }
    if (q.head() != q.tail()) {
        auto single = std::make_shared<req_wrapper_t>();
        single->queue = q.pop_front();
        return single;
    }
    pending_.pop_front();
    return group;
}

void transformation_layer::process_more_requests(sh_req_t group)
{
    bool handshake = false;
    uint64_t data_bytes = 0, wire_bytes = 0;
    request_queue batch;
    {
        guard_t lock(send_lock_);
        if (group)
            pending_.push_back(std::move(group));
        if (sending_ || pending_.empty())
            return;
        if (debug_handle(logging::LL_DEBUG)) {
            size_t bytes = 0, requests = 0;
            for (const auto& g : pending_) {
                bytes += g->queue.total_size();
                requests += count_requests(g->queue);
            }
            LOG_SIZES("%s: process_more_requests have of %s bytes in %s requests (%u block)", lower_->name(), bytes,
                      requests, settings_.block_size);
        }
        const outcoming_chain_t& chain = *outgoing_chain_;
        const uint32_t block_size = settings_.block_size;
        while (!pending_.empty() && (block_size == 0 || batch_bytes_ < block_size)) {
            sh_req_t block = next_block();
            const size_t size = block->queue.total_size();
            pending_bytes_ -= std::min<uint64_t>(size, pending_bytes_);
            data_bytes += size;
            completions_.append(request_queue::extract_callbacks(block->queue));
            if (chain.empty()) {
                batch_bytes_ += size;
                if (!block->queue.empty())
                    outgoing_.append(std::move(block->queue));
            } else if (size != 0) {
                request_queue out = chain.front()->transform(block->queue);
                for (size_t i = 1; i < chain.size(); ++i)
                    out = chain[i]->transform(out);
                const size_t n = out.total_size();
                batch_bytes_ += n;
                wire_bytes += n;
                outgoing_.append(std::move(out));
            }
            if (block->handshake) {
                handshake = true;
                break;
            }
            if (block->adds_filter)
                break;
        }
        if (chain.empty()) {
            wire_bytes = data_bytes;
        } else if (data_bytes != 0) {
            // Every batch with data ends with a flush of the whole chain.
            request_queue out = chain.front()->flush();
            for (size_t i = 1; i < chain.size(); ++i) {
                out = chain[i]->transform(out);
                out.append(chain[i]->flush());
            }
            const size_t n = out.total_size();
            batch_bytes_ += n;
            wire_bytes += n;
            outgoing_.append(std::move(out));
        }
        sending_ = true;
        batch_bytes_ = 0;
        batch = std::move(outgoing_);
    }
    if (debug_handle(logging::LL_DEBUG))
        LOG_SIZES("%s: transformation_layer have to send %s bytes in %s requests (%u block)", lower_->name(),
                  batch.total_size(), count_requests(batch), settings_.block_size);
    if (handshake)
        lower_->async_send_and_handshake(std::move(batch), send_completion_);
    else
        lower_->async_send(std::move(batch), send_completion_);
    if (auto events = events_.lock())
        events->on_send_stat(clamp32(data_bytes), clamp32(wire_bytes));
    wire_out_.fetch_add(wire_bytes);
    data_out_.fetch_add(data_bytes);
}

void transformation_layer::send_completion_handler()
{
    log_event(lower_->name(), "send_completion_handler");
    post(send_completion1_);
}

void transformation_layer::send_completion1_handler()
{
    try {
        if (auto h = debug_handle(logging::LL_ERROR))
            logging::message(h, "send_completion1_handler: mark as read");
        request_queue done;
        {
            guard_t lock(send_lock_);
            sending_ = false;
            done = std::move(completions_);
        }
        for (auto* r = done.head(); r; r = r->next)
            r->mark_sent();
        done.clear();
        if (auto h = debug_handle(logging::LL_ERROR))
            logging::message(h, "send requests");
        process_more_requests(nullptr);
    } catch (const std::exception& e) {
        exceptions::log_exception(0, logging::SS_NETLRTRANSFORM, "%s: unable to process more requests because of %s",
                                  lower_->name().c_str(), &e);
        fail_send();
    } catch (...) {
        exceptions::log_exception(0, logging::SS_NETLRTRANSFORM, "%s: unable to process more requests because of %s",
                                  lower_->name().c_str(), nullptr);
        fail_send();
    }
}

// ---- filter chains ----

namespace {

// Chains change by copy: a delivery or batch in progress goes on over the
// vector it took.
template <class Chain>
void append_filter(runtime::syncers::spinlock& lock, std::shared_ptr<Chain>& chain,
                   const typename Chain::value_type& filter)
{
    if (!filter)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "filter.get()");
    std::shared_ptr<Chain> old;  // let go after the lock
    guard_t guard(lock);
    auto changed = std::make_shared<Chain>(*chain);
    changed->push_back(filter);
    old = std::exchange(chain, std::move(changed));
}

// The removed filter; null for an empty chain, which stays as it is.
template <class Chain>
typename Chain::value_type remove_last_filter(runtime::syncers::spinlock& lock, std::shared_ptr<Chain>& chain)
{
    std::shared_ptr<Chain> old;  // let go after the lock
    guard_t guard(lock);
    if (chain->empty())
        return nullptr;
    auto changed = std::make_shared<Chain>(*chain);
    auto removed = changed->back();
    changed->pop_back();
    old = std::exchange(chain, std::move(changed));
    return removed;
}

void log_chain_change(const std::string& connection, const char* filter, const char* change)
{
    if (auto h = logging::is_logged(logging::SS_NETLRTRANSFORM, logging::LL_TRACE3))
        logging::message(h, "%s: %s %s", connection.c_str(), filter, change);
}

}  // namespace

void transformation_layer::add_outcoming_filter(const sh_outcoming_filter& filter)
{
    append_filter(send_lock_, outgoing_chain_, filter);
    log_chain_change(name(), filter->name(), "added to outcoming stream");
}

void transformation_layer::add_incoming_filter(const sh_incoming_filter& filter)
{
    append_filter(receive_lock_, incoming_chain_, filter);
    log_chain_change(name(), filter->name(), "added to incoming stream");
}

void transformation_layer::remove_outcoming_filter()
{
    if (auto removed = remove_last_filter(send_lock_, outgoing_chain_))
        log_chain_change(name(), removed->name(), "removed from outcoming stream");
}

void transformation_layer::remove_incoming_filter()
{
    if (auto removed = remove_last_filter(receive_lock_, incoming_chain_))
        log_chain_change(name(), removed->name(), "removed from incoming stream");
}

void transformation_layer::remove_all_filters()
{
    auto incoming = std::make_shared<incoming_chain_t>();
    auto outgoing = std::make_shared<outcoming_chain_t>();
    {
        guard_t lock(receive_lock_);
        incoming_chain_.swap(incoming);
    }
    {
        guard_t lock(send_lock_);
        outgoing_chain_.swap(outgoing);
    }
    // The old chains end here, outside the locks.
    incoming.reset();
    outgoing.reset();
    if (auto h = logging::is_logged(logging::SS_NETLRTRANSFORM, logging::LL_TRACE3))
        logging::message(h, "%s: all filter removed from incoming and outcoming streams", name().c_str());
}

// ---- cleanup and disconnecting ----

void transformation_layer::cleanup()
{
    try {
        std::list<sh_req_t> pending;
        request_queue completions, outgoing, incoming, sliced_callback;
        std::shared_ptr<request_queue> sliced;
        {
            guard_t lock(send_lock_);
            head_offset_ = 0;
            pending_bytes_ = 0;
            pending.swap(pending_);
            completions = std::move(completions_);
            outgoing = std::move(outgoing_);
            sliced = std::move(sliced_);
            batch_bytes_ = 0;
            sending_ = false;
        }
        {
            guard_t lock(receive_lock_);
            incoming = std::move(incoming_);
        }
        // A partly sent request reports now; its bytes live on while a batch
        // in the lower layers still points into them.
        if (sliced && sliced->head() && sliced->head()->has_callback()) {
            sliced_callback = queue::cache::cache::alloc(0);
            sliced_callback.head()->take_callback(*sliced->head());
        }
        sliced.reset();
        completions.clear();
        outgoing.clear();
        sliced_callback.clear();
        pending.clear();
        incoming.clear();
    } catch (const std::exception& e) {
        log_caught("Unable to cleanup because of %s", &e);
    } catch (...) {
        log_caught("Unable to cleanup because of %s", nullptr);
    }
}

void transformation_layer::on_disconnected(const std::string& reason)
{
    if (auto h = debug_handle(logging::LL_ERROR))
        logging::message(h, "%s: %s \"%s\"", lower_->name().c_str(), "on_disconnected", reason.c_str());
    bool expected = false;
    if (!disconnected_.compare_exchange_strong(expected, true)) {
        log_event(lower_->name(), "duplicate on_disconnected");
        return;
    }
    {
        guard_t lock(receive_lock_);
        disconnect_reason_ = reason;
    }
    // Behind the deliveries already posted: data received before the
    // disconnect reaches the layer above first.
    post(deliver_);
}

void transformation_layer::on_disconnected_impl(const std::string& reason)
{
    try {
        log_event(lower_->name(), "on_disconnected_impl");
        cleanup();
        remove_all_filters();
        log_statistics();
        if (auto events = events_.lock())
            events->on_disconnected(reason);
    } catch (const std::exception& e) {
        log_caught("Unable to finalize disconnect because of %s", &e);
    } catch (...) {
        log_caught("Unable to finalize disconnect because of %s", nullptr);
    }
}

void transformation_layer::log_statistics()
{
    auto h = logging::is_logged(logging::SS_NETLRTRANSFORM, logging::LL_DEBUG3);
    if (!h)
        return;
    uint64_t wire_in, wire_out, data_in, data_out;
    statistics(wire_in, wire_out, data_in, data_out);
    std::string alive;
    const runtime::timestamp_t since = lower_->connect_time();
    if (since.value != 0)
        alive = " (alive for " + runtime::elapsed_text(since) + ")";
    const std::string connection = lower_->name();
    if (data_in + data_out == 0)
        logging::message(h, "%s: dead %s/%s (%s/%s)%s", connection.c_str(), std::to_string(wire_in).c_str(),
                         std::to_string(wire_out).c_str(), std::to_string(data_in).c_str(),
                         std::to_string(data_out).c_str(), alive.c_str());
    else
        logging::message(h, "%s: dead %s/%s (%llu%% %s/%s)%s", connection.c_str(), std::to_string(wire_in).c_str(),
                         std::to_string(wire_out).c_str(),
                         static_cast<unsigned long long>((wire_in + wire_out) * 100 / (data_in + data_out)),
                         std::to_string(data_in).c_str(), std::to_string(data_out).c_str(), alive.c_str());
}

// ---- receiving ----

void transformation_layer::on_recv(request_queue&& data)
{
    if (!disconnected_.load()) {
        guard_t lock(receive_lock_);
        incoming_.append(std::move(data));
    }
    // Raised on the layer's strand with nothing of this layer still posted
    // there: handed up in the same handler, which keeps the order of the
    // events; otherwise behind what was posted before.
    if (strand_ && strand_->running_in_this_thread() && !posted_.load() && !delivering_) {
        delivering_ = true;
        detail::run_guarded("Transformation handler has failed because of %s", [this] { deliver_requests(); });
        delivering_ = false;
        return;
    }
    post(deliver_);
}

void transformation_layer::deliver_requests()
{
    struct finish_t {
        transformation_layer* self;
        ~finish_t()
        {
            bool expected = true;
            if (!self->disconnected_.compare_exchange_strong(expected, false))
                return;
            std::string reason;
            {
                guard_t lock(self->receive_lock_);
                reason = std::move(self->disconnect_reason_);
            }
            self->on_disconnected_impl(reason);
        }
    } finish{this};

    request_queue data;
    std::shared_ptr<incoming_chain_t> chain;
    {
        guard_t lock(receive_lock_);
        data = std::move(incoming_);
        chain = incoming_chain_;
    }
    size_t wire = data.total_size();
    if (wire == 0)
        return;
    // Counted also when a filter keeps the bytes back for now.
    wire_in_.fetch_add(wire);
    // Filters from the last added to the first; false when they keep all
    // back or one failed (the connection is then dropped).
    const auto filter_in = [&] {
        try {
            for (auto filter = chain->rbegin(); filter != chain->rend(); ++filter) {
                data = (*filter)->transform(data);
                if (data.total_size() == 0)
                    return false;
            }
            return true;
        } catch (const incoming_filter_error& e) {
            if (auto events = events_.lock())
                events->on_filter_error(e.what());
            lower_->disconnect();
            return false;
        }
    };
    bool first_filters = false;
    while (filter_in()) {
        const size_t size = data.total_size();
        data_in_.fetch_add(size);
        auto events = events_.lock();
        if (!events)
            return;
        events->on_recv_stat(clamp32(std::exchange(wire, 0)), clamp32(size));
        events->on_recv(data);
        // What the receiver left behind a command that switched the first
        // filters on arrived under them: it goes through them and is
        // delivered again. Bytes left behind any other change could not be
        // decoded any more; they are dropped, as is what is left while the
        // chain stays as it was.
        if (data.empty() || !chain->empty() || std::exchange(first_filters, true))
            return;
        {
            guard_t lock(receive_lock_);
            chain = incoming_chain_;
        }
        if (chain->empty())
            return;
    }
}

void transformation_layer::on_connected(bool ok, const std::string& reason)
{
    wire_in_.store(0);
    wire_out_.store(0);
    data_in_.store(0);
    data_out_.store(0);
    // Posted: the discovery layer may raise this while it holds its lock.
    std::weak_ptr<transformation_layer> weak = weak_from_this();
    post([weak, ok, reason] {
        if (auto self = weak.lock())
            if (auto events = self->events_.lock())
                events->on_connected(ok, reason);
    });
}

void transformation_layer::on_acknowledge()
{
    std::weak_ptr<transformation_layer> weak = weak_from_this();
    post([weak] {
        if (auto self = weak.lock())
            if (auto events = self->events_.lock())
                events->on_acknowledge();
    });
}

// ---- passed to the layer below ----

void transformation_layer::connect(const std::string& specification) { lower_->connect(runtime::lstr_t(specification)); }
void transformation_layer::attach(const stream_socket_ptrs_variant& native) { lower_->attach(native); }
void transformation_layer::set_explorer_settings(const discovery::explorer_settings& settings)
{
    lower_->set_settings(settings);
}
void transformation_layer::disconnect() { lower_->disconnect(); }
void transformation_layer::reconnect(bool wrap) { lower_->reconnect(wrap); }

void transformation_layer::reconnect_next(bool wrap)
{
    cleanup();
    lower_->reconnect_next(wrap);
}

void transformation_layer::statistics(uint64_t& wire_in, uint64_t& wire_out, uint64_t& data_in,
                                      uint64_t& data_out) const
{
    wire_in = wire_in_.load();
    wire_out = wire_out_.load();
    data_in = data_in_.load();
    data_out = data_out_.load();
}

void transformation_layer::set_idle_timeout(int64_t ticks) { lower_->post_set_idle_timeout(runtime::timestamp_t(ticks)); }
void transformation_layer::restart_idle_timer() { lower_->post_restart_idle_timer(); }
void transformation_layer::set_context(const std::shared_ptr<tls::context>& context) { lower_->set_context(context); }
void transformation_layer::set_transport_settings(const layer_settings_t& settings)
{
    lower_->set_transport_settings(settings);
}

void transformation_layer::set_socket_callback(std::function<void()> callback)
{
    lower_->set_socket_callback(std::move(callback));
}
std::string transformation_layer::name() const { return lower_->name(); }
boost::asio::executor transformation_layer::executor() const { return executor_; }
runtime::timestamp_t transformation_layer::connect_time() const { return lower_->connect_time(); }
std::string transformation_layer::connection_address_text(const std::list<utils::interface_t>& interfaces) const
{
    return lower_->connection_address_text(interfaces);
}

std::string transformation_layer::remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const
{
    return lower_->remote_endpoint_text(with_scheme, numeric, with_port);
}
std::string transformation_layer::interface_name(int form) const { return lower_->interface_name(form); }
void transformation_layer::transport_statistics(transport_stats_t& out) const { lower_->statistics(out); }

}  // namespace network
