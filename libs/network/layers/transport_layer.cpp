#include "network/layers/transport_layer.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cerrno>
#include <optional>
#include <utility>

#include "network/ip/socket_utils.hpp"
#include "network/layers/layer_switches.hpp"
#include "network/queue/requests.hpp"
#include "network/stream/factory.hpp"
#include "network/tls/context.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/durations.hpp"

namespace logging = runtime::logging;

namespace network {

namespace {

using guard_t = runtime::syncers::spinlock::guard_t;

constexpr int64_t ns_per_tick = 1000000000 / runtime::time::ticks_per_second;

logging::handle_t debug_line()
{
    return layers::transport_layer_debug ? logging::is_logged(logging::SS_TRDEBUG, logging::LL_ERROR) : 0;
}

#define TRANSPORT_DEBUG(...)                                                                                           \
    do {                                                                                                               \
        if (auto debug_h = debug_line())                                                                               \
            logging::message(debug_h, __VA_ARGS__);                                                                    \
    } while (0)

// An accepted socket moved onto the executor type of the data sockets.
template <class Target, class Source>
std::shared_ptr<Target> rehome(const boost::asio::executor& executor, Source& source)
{
    auto target = std::make_shared<Target>(executor);
    const auto protocol = source.local_endpoint().protocol();
    target->assign(protocol, source.release());
    return target;
}

}  // namespace

// ---- creation ----

transport_layer::transport_layer(boost::asio::executor&& executor, const layer_settings_t& settings)
    : executor_(std::move(executor)),
      strand_(settings.strand ? settings.strand : make_strand(executor_)),
      idle_timeout_(settings.idle_timeout),
      tls_context_(settings.tls_context),
      socket_callback_(settings.socket_callback),
      idle_timer_(timers::make_steady(executor_)),
      name_(unbound_name.to_string())
{
}

transport_layer::~transport_layer()
{
    if (idle_timer_)
        idle_timer_->cancel();
}

std::shared_ptr<transport_layer> transport_layer::create(boost::asio::executor&& executor,
                                                         const layer_settings_t& settings)
{
    return std::shared_ptr<transport_layer>(new transport_layer(std::move(executor), settings));
}

void transport_layer::set_events(const std::shared_ptr<transport_layer_events>& events)
{
    guard_t guard(lock_);
    events_ = events;
}

// ---- connecting ----

void transport_layer::register_callbacks(const stream::sh_data_socket& socket)
{
    const std::weak_ptr<transport_layer> weak = weak_from_this();
    socket->set_on_sent([weak](unsigned int size) {
        auto self = weak.lock();
        if (self && size != stream::send_failed_size)
            self->sent_block_count_.fetch_add(1);
        return true;
    });
    socket->set_on_acknowledge([weak] {
        if (auto self = weak.lock())
            if (auto up = self->events())
                up->on_acknowledge();
    });
    if (socket_callback_)
        socket->set_on_invalid_certificate(socket_callback_);
}

transport_layer::socket_callbacks_t transport_layer::make_callbacks()
{
    // Callbacks of a socket that was replaced do nothing.
    const uint64_t generation = ++generation_;
    const std::weak_ptr<transport_layer> weak = weak_from_this();
    auto current = [weak, generation] {
        auto layer = weak.lock();
        return layer && layer->generation_ == generation ? layer : nullptr;
    };
    socket_callbacks_t out;
    out.on_connected = [current](const stream::sh_data_socket& socket) {
        auto layer = current();
        return layer ? layer->on_connected(socket) : true;
    };
    out.on_recv = [current](const stream::shared_data& data) {
        auto layer = current();
        return layer ? layer->on_recv(data) : true;
    };
    out.on_disconnected = [current](const std::string& reason) {
        if (auto layer = current())
            layer->on_disconnected(reason);
    };
    return out;
}

void transport_layer::connect(const stream_endpoints_variant& endpoint)
{
    const std::shared_ptr<transport_layer> self = shared_from_this();
    stream::sh_data_socket released;
    // The connect starts when `pending` is released, after the callbacks are
    // registered and the lock is free.
    std::optional<stream::connecting_socket> pending;
    {
        guard_t guard(lock_);
        std::visit(
            [&](const auto& target) {
                using T = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    exceptions_namespace::BUG_exception::raise("assertion failed: %s", "endpoint");
                } else {
                    socket_callbacks_t callbacks = make_callbacks();
                    pending.emplace(stream::create_data_socket(
                        strand_, target, tls_context_, false, std::move(callbacks.on_connected),
                        std::move(callbacks.on_recv), std::move(callbacks.on_disconnected),
                        logging::SS_NETLRTRANSPORT, max_read_size, max_send_batch));
                }
            },
            endpoint);
        released = std::move(socket_);
        socket_ = *pending;
        connected_ = false;
        register_callbacks(socket_);
    }
    pending.reset();
    if (released)
        released->close();
}

void transport_layer::attach(const stream_socket_ptrs_variant& native)
{
    const std::shared_ptr<transport_layer> self = shared_from_this();
    stream::sh_data_socket released;
    {
        guard_t guard(lock_);
        std::visit(
            [&](const auto& socket) {
                using T = std::decay_t<decltype(socket)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    exceptions_namespace::BUG_exception::raise("assertion failed: %s", "socket");
                } else {
                    if (!socket)
                        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "socket");
                    using native_t = typename T::element_type;
                    using target_t = std::conditional_t<
                        std::is_same_v<typename native_t::protocol_type, boost::asio::ip::tcp>, stream::tcp_socket_t,
                        stream::unix_socket_t>;
                    auto adopted = rehome<target_t>(strand_->get_executor(), *socket);
                    socket_callbacks_t callbacks = make_callbacks();
                    released = std::move(socket_);
                    socket_ = stream::create_data_socket(strand_, std::move(adopted), tls_context_, false,
                                                         std::move(callbacks.on_recv),
                                                         std::move(callbacks.on_disconnected),
                                                         logging::SS_NETLRTRANSPORT, max_read_size, max_send_batch);
                }
            },
            native);
        register_callbacks(socket_);
        connected_ = true;
        name_ = socket_->name();
        connect_time_ = runtime::timestamp_t::now();
    }
    if (released)
        released->close();
    strand_->post([weak = weak_from_this()] {
        if (auto layer = weak.lock())
            layer->start_idle_timer();
    });
}

// ---- socket callbacks ----

bool transport_layer::on_connected(const stream::sh_data_socket& socket)
{
    TRANSPORT_DEBUG("%s: on_connected", stored_name().c_str());
    start_idle_timer();
    {
        guard_t guard(lock_);
        connected_ = true;
        name_ = socket->name();
        connect_time_ = runtime::timestamp_t::now();
    }
    if (auto up = events())
        up->on_connected(true, std::string());
    return true;
}

bool transport_layer::on_recv(const stream::shared_data& data)
{
    if (auto h = debug_line())
        logging::message(h, "%s: on_recv %lu bytes", stored_name().c_str(), static_cast<unsigned long>(data->size()));
    receive_count_.fetch_add(1);
    last_receive_ns_.store(runtime::uptime_ns(), std::memory_order_relaxed);
    if (!idle_timer_armed_.load(std::memory_order_acquire))
        start_idle_timer();
    request_queue queue;
    std::shared_ptr<void> owner;
    for (runtime::lstr_t view = data->next_view(owner); view.len; view = data->next_view(owner))
        queue.append(impl::make_request_from_sptr(std::move(owner), view.ptr, view.len));
    if (!queue.empty())
        if (auto up = events())
            up->on_recv(std::move(queue));
    return true;
}

void transport_layer::on_disconnected(const std::string& reason)
{
    TRANSPORT_DEBUG("%s: on_disconnected \"%s\"", stored_name().c_str(), reason.c_str());
    disconnect(reason);
}

// ---- disconnecting ----

void transport_layer::disconnect(const std::string& reason)
{
    stream::sh_data_socket socket;
    {
        guard_t guard(lock_);
        socket = std::move(socket_);
        if (socket)
            name_ = socket->name() + "/dead";
    }
    if (!socket)
        return;
    bytes_received_.fetch_add(socket->bytes_received());
    bytes_sent_.fetch_add(socket->bytes_sent());
    socket->close();
    socket.reset();
    on_disconnected_int(reason);
}

void transport_layer::on_disconnected_int(const std::string& reason)
{
    const std::string name = stored_name();
    TRANSPORT_DEBUG("%s: on_disconnected_int \"%s\"", name.c_str(), reason.c_str());
    {
        guard_t guard(lock_);
        idle_timer_->cancel();
        idle_timer_armed_ = false;
    }
    // Reset before the event, so that a connection the layer above makes
    // from inside it keeps its state.
    bool was_connected;
    {
        guard_t guard(lock_);
        was_connected = std::exchange(connected_, false);
    }
    try {
        auto up = events();
        if (!was_connected) {
            if (reason.empty()) {
                TRANSPORT_DEBUG("%s: on_disconnected_int: emit failed connect", name.c_str());
                if (up)
                    up->on_connected(false, utils::error_text(boost::system::error_code(
                                                ECONNABORTED, boost::system::system_category())));
            } else {
                TRANSPORT_DEBUG("%s: on_disconnected_int: emit failed connect with reason", name.c_str());
                if (up)
                    up->on_connected(false, reason);
            }
        } else {
            TRANSPORT_DEBUG("%s: on_disconnected_int: emit disconnect", name.c_str());
            if (up)
                up->on_disconnected(reason);
        }
    } catch (const std::exception& e) {
        exceptions::log_exception(0, logging::SS_NETLRTRANSPORT, "Unable to call on_disconnect callback because of %s",
                                  &e);
    } catch (...) {
        exceptions::log_exception(0, logging::SS_NETLRTRANSPORT, "Unable to call on_disconnect callback because of %s",
                                  nullptr);
    }
}

// ---- sending ----

void transport_layer::async_send(request_queue&& data, std::function<void()> completion)
{
    if (auto socket = current_socket())
        socket->send(stream::make_request_buffer(std::move(data), std::move(completion)));
}

void transport_layer::async_send_and_handshake(request_queue&& data, std::function<void()> completion)
{
    const stream::sh_data_socket socket = current_socket();
    if (!socket)
        return;
    {
        guard_t guard(lock_);
        tls::require_context(tls_context_, name_.c_str());
    }
    if (data.empty()) {
        socket->ssl_handshake(nullptr);
        if (completion)
            socket->send(std::make_shared<stream::signal_buffer>(completion));
    } else {
        socket->ssl_handshake(stream::make_request_buffer(std::move(data), std::move(completion)));
    }
}

// ---- settings and texts ----

void transport_layer::set_context(const std::shared_ptr<tls::context>& context)
{
    stream::sh_data_socket socket;
    {
        guard_t guard(lock_);
        tls_context_ = context;
        socket = socket_;
    }
    if (socket)
        socket->set_tls_context(context);
}

void transport_layer::set_socket_callback(std::function<void()> callback)
{
    guard_t guard(lock_);
    socket_callback_ = std::move(callback);
}

void transport_layer::set_transport_settings(const layer_settings_t& settings)
{
    guard_t guard(lock_);
    idle_timeout_ = settings.idle_timeout;
    if (settings.tls_context)
        tls_context_ = settings.tls_context;
    if (settings.socket_callback)
        socket_callback_ = settings.socket_callback;
}

stream::sh_data_socket transport_layer::current_socket() const
{
    guard_t guard(lock_);
    return socket_;
}

std::string transport_layer::stored_name() const
{
    guard_t guard(lock_);
    return name_;
}

std::string transport_layer::name() const
{
    if (auto socket = current_socket())
        return socket->name();
    return stored_name();
}

std::string transport_layer::remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const
{
    if (auto socket = current_socket())
        return socket->remote_endpoint_text(with_scheme, numeric, with_port);
    return unbound_name.to_string();
}

std::string transport_layer::interface_name(int form) const
{
    if (auto socket = current_socket())
        return socket->interface_name(form);
    return std::string();
}

std::string transport_layer::connection_address_text(const std::list<utils::interface_t>& interfaces) const
{
    if (auto socket = current_socket())
        return socket->connection_address_text(interfaces);
    return std::string();
}

void transport_layer::unbind()
{
    guard_t guard(lock_);
    name_ = unbound_name.to_string();
}

void transport_layer::statistics(stats_t& out) const
{
    out.receive_count = receive_count_.load();
    out.sent_block_count = sent_block_count_.load();
    out.bytes_received = bytes_received_.load();
    out.bytes_sent = bytes_sent_.load();
    if (auto socket = current_socket()) {
        out.bytes_received += socket->bytes_received();
        out.bytes_sent += socket->bytes_sent();
    }
}

runtime::timestamp_t transport_layer::connect_time() const
{
    guard_t guard(lock_);
    return connect_time_;
}

// ---- idle timer ----

void transport_layer::start_idle_timer()
{
    guard_t guard(lock_);
    if (idle_timeout_.value == runtime::time::never) {
        TRANSPORT_DEBUG("%s: idle timer ignored", name_.c_str());
        return;
    }
    last_receive_ns_.store(runtime::uptime_ns(), std::memory_order_relaxed);
    arm_idle_timer(idle_timeout_.value);
    TRANSPORT_DEBUG("%s: idle timer for %s started", name_.c_str(),
                    runtime::interval_text(idle_timeout_.value).c_str());
}

void transport_layer::arm_idle_timer(int64_t ticks)
{
    idle_timer_->expires_after(ticks);
    idle_timer_->async_wait([weak = weak_from_this(), timer = idle_timer_](const boost::system::error_code& ec) {
        if (auto self = weak.lock())
            self->on_timer(ec, timer);
    });
    idle_timer_armed_ = true;
}

void transport_layer::on_timer(const boost::system::error_code& ec, const timers::sh_steady&)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (!ec) {
        guard_t guard(lock_);
        if (!idle_timer_armed_ || idle_timeout_.value == runtime::time::never)
            return;
        const int64_t quiet_ticks =
            (runtime::uptime_ns() - last_receive_ns_.load(std::memory_order_relaxed)) / ns_per_tick;
        if (quiet_ticks < idle_timeout_.value) {
            arm_idle_timer(idle_timeout_.value - quiet_ticks);
            return;
        }
        idle_timer_armed_ = false;
    }
    if (auto h = logging::is_logged(logging::SS_NETLRTRANSPORT, logging::LL_TRACE)) {
        if (ec)
            logging::message(h, "%s: timer operation failed because of %s", stored_name().c_str(),
                             utils::error_text(ec).c_str());
        else
            logging::message(h, "%s: timeout occurred, disconnect", stored_name().c_str());
    }
    disconnect(std::string());
}

void transport_layer::set_idle_timeout(const runtime::timestamp_t& interval)
{
    bool restart;
    {
        guard_t guard(lock_);
        const size_t aborted = idle_timer_->cancel();
        idle_timer_armed_ = false;
        restart = aborted != 0 || idle_timeout_.value != runtime::time::never;
        idle_timeout_ = interval;
        if (auto h = logging::is_logged(logging::SS_NETLRTRANSPORT, logging::LL_TRACE3))
            logging::message(h, "%s: new idle timer timeout is set to %s (restart: %s)", name_.c_str(),
                             runtime::interval_text(interval.value).c_str(), restart ? "yes" : "no");
    }
    if (restart)
        start_idle_timer();
}

void transport_layer::post_set_idle_timeout(const runtime::timestamp_t& interval)
{
    strand_->post([weak = weak_from_this(), interval] {
        if (auto self = weak.lock())
            self->set_idle_timeout(interval);
    });
}

void transport_layer::post_restart_idle_timer()
{
    strand_->post([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->restart_idle_timer();
    });
}

}  // namespace network
