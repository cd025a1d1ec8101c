#include "network/stream/plain_socket.hpp"

#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "network/detail/handler_guard.hpp"
#include "network/errors.hpp"
#include "network/queue/requests.hpp"
#include "network/stream/input.hpp"
#include "network/stream/transform_wrapper.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "network/tls/exceptions.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/time/time_units.hpp"

namespace network::stream {

using runtime::logging::LL_DEBUG3;
using runtime::logging::LL_ERROR;
using runtime::logging::LL_NOTICE;
using runtime::logging::message;
using guard_t = runtime::syncers::spinlock::guard_t;

data_socket::~data_socket() = default;
listen_socket::~listen_socket() = default;

}  // namespace network::stream

namespace network::utils {

sh_close_guard_t make_close_guard() { return std::make_shared<close_guard_t>(); }

sh_close_locker_t make_close_locker(const sh_close_guard_t& guard)
{
    return sh_close_locker_t(new close_locker_t{guard}, [](close_locker_t* locker) {
        locker->guard->closed = true;
        delete locker;
    });
}

}  // namespace network::utils

namespace network::stream {

namespace {

constexpr size_t read_limit = 65536;
// Writes completed, and reads that filled their buffer taken, one after
// another without a pass through the context.
constexpr unsigned max_writes_at_once = 16;
constexpr unsigned max_reads_at_once = 16;

}  // namespace

void log_operation_error(runtime::logging::subsystem_t subsystem, unsigned level, const runtime::lstr_t& operation,
                         const char* const& name, const error_code& ec)
{
    const auto h = runtime::logging::is_logged(subsystem, level);
    if (!h)
        return;
    const int op_len = static_cast<int>(operation.len);
    if (ec == boost::asio::error::connection_aborted)
        message(h, "%s: connection aborted, %.*s operation cancelled", name, op_len, operation.ptr);
    else if (ec == boost::asio::error::operation_aborted)
        message(h, "%s: %.*s operation aborted", name, op_len, operation.ptr);
    else if (ec == boost::asio::error::eof)
        message(h, "%s: connection rejected, %.*s operation cancelled", name, op_len, operation.ptr);
    else
        message(h, "%s: unable to complete %.*s operation because of %s (error %d)", name, op_len, operation.ptr,
                error_text(ec).c_str(), ec.value());
}

#define SOCKET_TRACE(format, ...)                                                                               \
    do {                                                                                                        \
        if (const auto trace_h = debug_handle(subsystem_))                                                      \
            message(trace_h, "Socket %p:%s: " format, static_cast<const void*>(this), name().c_str(), ##__VA_ARGS__); \
    } while (0)

plain_socket::plain_socket(sh_strand strand, sh_socket_iface iface, std::shared_ptr<tls::context> context,
                           bool secure_start, runtime::logging::subsystem_t subsystem, bool peer_name,
                           uint32_t max_read_size, uint32_t max_send_batch, bool log_errors)
    : strand_(std::move(strand)),
      iface_(std::move(iface)),
      tls_context_(std::move(context)),
      queue_(max_send_batch, subsystem),
      locker_(network::utils::make_close_locker(network::utils::make_close_guard())),
      max_read_size_(max_read_size ? max_read_size : 1),
      max_send_batch_(max_send_batch),
      subsystem_(subsystem),
      secure_start_(secure_start),
      peer_name_(peer_name),
      log_errors_(log_errors)
{
    if (!iface_)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_sock.get()");
    SOCKET_TRACE("data socket implementation created in 1st way");
}

plain_socket::plain_socket(const boost::asio::executor& executor, sh_socket_iface iface,
                           std::shared_ptr<tls::context> context, bool secure_start,
                           runtime::logging::subsystem_t subsystem, bool peer_name, uint32_t max_read_size,
                           uint32_t max_send_batch, bool log_errors)
    : plain_socket(make_strand(executor), std::move(iface), std::move(context), secure_start, subsystem, peer_name,
                   max_read_size, max_send_batch, log_errors)
{
    SOCKET_TRACE("data socket implementation created in 2nd way");
}

plain_socket::~plain_socket()
{
    const bool was_opened = opened_;
    close();
    SOCKET_TRACE("data socket implementation deleted (%sopened)", was_opened ? "" : "not ");
}

network::utils::sh_close_locker_t plain_socket::locker() const
{
    guard_t guard(locker_lock_);
    return locker_;
}

template <class F>
auto plain_socket::bind_completion(F&& member)
{
    return strand_post(
        wk_strand(strand_),
        [weak = weak_from_this(), iface = iface_, held = locker(), member](auto&&... args) {
            if (const sh_plain_socket self = weak.lock())
                (self.get()->*member)(args...);
        },
        nullptr);
}

template <class F>
sh_io_completion plain_socket::shared_completion(F&& member)
{
    // What strand_post makes runs once: one for each completion.
    return std::make_shared<const send_completion_t>(
        [strand = wk_strand(strand_), weak = weak_from_this(), iface = iface_, member](const error_code& ec,
                                                                                       size_t size) {
            strand_post(
                wk_strand(strand),
                [weak, iface, member](const error_code& e, size_t n) {
                    if (const sh_plain_socket self = weak.lock())
                        (self.get()->*member)(e, n);
                },
                nullptr)(ec, size);
        });
}

// ---- creation, connect and naming ----

plain_socket::connecting_socket::~connecting_socket()
{
    if (socket_)
        socket_->start_connect();
}

plain_socket::connecting_socket plain_socket::connect_new(sh_plain_socket socket, on_connected_t on_connected,
                                                          on_recv_t on_recv, on_disconnected_t on_disconnected,
                                                          const std::function<void(const sh_plain_socket&)>& prepare)
{
    socket->set_on_recv(std::move(on_recv));
    socket->set_on_connected(std::move(on_connected));
    socket->set_on_disconnected(std::move(on_disconnected));
    error_code ec;
    socket->iface_->open(ec);
    if (const auto h = debug_handle(socket->subsystem_))
        message(h, "Socket %p:%s: data socket open -> '%s'", static_cast<void*>(socket.get()), socket->name().c_str(),
                ec ? error_text(ec).c_str() : "OK");
    if (ec)
        exceptions_namespace::network_exception::raise("unable to create client socket because of %s",
                                                       error_text(ec).c_str());
    if (const auto h = debug_handle(socket->subsystem_))
        message(h, "Socket %p:%s: closures created", static_cast<void*>(socket.get()), socket->name().c_str());
    if (prepare)
        prepare(socket);
    if (const auto h = debug_handle(socket->subsystem_))
        message(h, "Socket %p:%s connecting data socket to '%s'", static_cast<void*>(socket.get()),
                socket->name().c_str(), socket->iface_->descriptor_text().c_str());
    return connecting_socket(std::move(socket));
}

sh_plain_socket plain_socket::use_ready_socket(sh_plain_socket socket, on_recv_t on_recv,
                                               on_disconnected_t on_disconnected)
{
    socket->set_on_recv(std::move(on_recv));
    socket->set_on_disconnected(std::move(on_disconnected));
    socket->iface_->refresh_endpoints();
    socket->finish_init();
    if (const auto h = debug_handle(socket->subsystem_))
        message(h, "Socket %p:%s: using ready data socket", static_cast<void*>(socket.get()), socket->name().c_str());
    socket->strand_->dispatch([socket] { network::detail::run_guarded("Socket start failed because of %s", [&] { socket->start(); }); });
    return socket;
}

void plain_socket::start_connect()
{
    const std::string target = iface_->target_text();
    auto completion = bind_completion(&plain_socket::on_connect);
    iface_->async_connect([completion = std::move(completion), target](const error_code& ec) mutable {
        completion(ec, target);
    });
}

void plain_socket::on_connect(const error_code& ec, const std::string& target)
{
    if (!ec) {
        SOCKET_TRACE("connected to '%s'", target.c_str());
        iface_->refresh_endpoints();
        finish_init();
        if (!has_tls(true)) {
            on_connected_t handler;
            {
                guard_t guard(name_lock_);
                handler = on_connected_;
            }
            if (handler) {
                try {
                    handler(shared_from_this());
                } catch (const std::exception& e) {
                    exceptions::log_exception(0, subsystem_, "%s: unable to execute application connect handler: %s", name().c_str(), &e);
                    on_disconnect();
                    return;
                }
            }
        }
        start();
        return;
    }
    const std::string text = error_text(ec);
    if (log_errors_)
        if (const auto h = runtime::logging::is_logged(subsystem_, LL_ERROR))
            message(h, "%s: unable to connect to '%s' because of %s", name().c_str(), target.c_str(), text.c_str());
    SOCKET_TRACE("unable to connect to '%s' because of %s", target.c_str(), text.c_str());
    fail(text);
    on_disconnect();
}

std::string plain_socket::make_name() const
{
    const runtime::lstr_t scheme = iface_->scheme(has_tls(true));
    std::string out(scheme.ptr, scheme.len);
    out += iface_->endpoint_text(!peer_name_, true);
    if (endpoint_with_ptr) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        out += '|';
        out.append(scheme.ptr, scheme.len);
        out += iface_->endpoint_text(peer_name_, true);
        out += '@';
        out += address;
    }
    return out;
}

void plain_socket::finish_init()
{
    SOCKET_TRACE("finish initing");
    std::string built = make_name();
    {
        guard_t guard(name_lock_);
        name_ = built;
    }
    iface_->set_no_delay(built, !socket_delay);
    shutdown_done_ = false;
    opened_ = true;
}

void plain_socket::start()
{
    const bool secure = has_tls(true);
    SOCKET_TRACE("%s data socket start", secure ? "secure" : "plain");
    if (!secure) {
        start_read();
        return;
    }
    create_ssl_engine("start");
    strand_->post([weak = weak_from_this()] {
        network::detail::run_guarded("Socket TLS start failed because of %s", [&] {
            if (const sh_plain_socket self = weak.lock()) {
                try {
                    self->do_ssl_handshake();
                } catch (const std::exception& e) {
                    exceptions::log_exception(0, self->subsystem_, "%s: unable to exec SSL handshake because of %s",
                                              self->name().c_str(), &e);
                    self->fail(e.what());
                    self->on_disconnect();
                    return;
                }
                self->start_read();
            }
        });
    });
}

void plain_socket::set_reason(const std::string& text)
{
    {
        guard_t guard(error_lock_);
        reason_ = text;
    }
    reason_set_ = true;
}

void plain_socket::fail(const std::string& text)
{
    set_reason(text);
    error_ = true;
}

// ---- close and disconnect ----

void plain_socket::close()
{
    SOCKET_TRACE("close (opened=%u)", opened_ ? 1u : 0u);
    network::utils::sh_close_locker_t own;
    {
        guard_t guard(locker_lock_);
        own = std::move(locker_);
    }
    // The first close also ends a connect still in progress.
    if (own) {
        if (opened_)
            shutdown();
        network::utils::sh_close_guard_t guard = own->guard;
        own.reset();
        strand_->dispatch([iface = iface_, strand = strand_, guard] {
            error_code ec;
            iface->cancel(ec);
            deferred_close(nullptr, strand, iface, guard, error_code());
        });
        opened_ = false;
    }
    release_handlers();
}

void plain_socket::deferred_close(timers::sh_steady timer, sh_strand strand, sh_socket_iface iface,
                                  network::utils::sh_close_guard_t guard, const error_code& ec)
{
    if (ec)
        return;
    if (guard->closed) {
        error_code ignored;
        iface->close(ignored);
        return;
    }
    if (!timer)
        timer = timers::make_steady(strand->get_executor());
    timer->expires_after(runtime::time::ticks_per_second);
    timer->async_wait([timer, strand, iface, guard](const error_code& e) {
        strand->post([timer, strand, iface, guard, e] { deferred_close(timer, strand, iface, guard, e); });
    });
}

void plain_socket::release_handlers()
{
    sh_plain_socket self;
    {
        guard_t guard(name_lock_);
        on_recv_.reset();
        on_sent_.reset();
        on_connected_ = nullptr;
        on_disconnected_ = nullptr;
        tls_context_.reset();
        tls_engine_.reset();
        self = std::move(tls_self_);
    }
}

void plain_socket::on_disconnect()
{
    std::string text;
    if (error_) {
        guard_t guard(error_lock_);
        text = reason_;
    }
    SOCKET_TRACE("on_disconnect cb=%u error='%s'", on_disconnected_ ? 1u : 0u, text.c_str());
    strand_->post([self = shared_from_this(), text] {
        network::detail::run_guarded("Socket disconnect failed because of %s", [&] { self->process_disconnect(text); });
    });
}

void plain_socket::process_disconnect(const std::string& text)
{
    on_disconnected_t handler;
    {
        guard_t guard(name_lock_);
        handler = on_disconnected_;
    }
    SOCKET_TRACE("process_disconnect cb=%u error='%s'", handler ? 1u : 0u, text.c_str());
    if (handler && !disconnect_reported_) {
        disconnect_reported_ = true;
        try {
            handler(text);
        } catch (const std::exception& e) {
            exceptions::log_exception(0, subsystem_, "%s: unable to execute application disconnect handler: %s",
                                      name().c_str(), &e);
        }
    }
    release_handlers();
}

// ---- operations of the interface ----

bool plain_socket::flush(const int64_t& timeout)
{
    // asio's record of the contexts the calling thread runs.
    if (boost::asio::use_service<boost::asio::detail::scheduler>(strand_->get_executor().context()).can_dispatch())
        exceptions_namespace::BUG_exception::raise("dont call this function in socket executor thread");
    auto event = std::make_shared<runtime::syncers::event>(false, true);
    SOCKET_TRACE("flush for %s", runtime::interval_text(timeout).c_str());
    send(std::make_shared<signal_event_on_destroy_buffer>(event));
    const bool done = event->wait(timeout);
    SOCKET_TRACE("flush %s", done ? "OK" : "timed out");
    return done;
}

void plain_socket::shutdown()
{
    SOCKET_TRACE("shutdown (shutdowned=%u)", shutdown_done_ ? 1u : 0u);
    sh_plain_socket self;
    {
        guard_t guard(name_lock_);
        self = std::move(tls_self_);
    }
    if (!shutdown_done_.exchange(true)) {
        error_code ec;
        iface_->shutdown(2, ec);
        if (ec)
            if (const auto h = runtime::logging::is_logged(subsystem_, LL_DEBUG3))
                message(h, "Unable to shutdown data socket \"%s\" because of %s", name().c_str(),
                        error_text(ec).c_str());
    }
}

void plain_socket::set_tls_context(const std::shared_ptr<tls::context>& context)
{
    if (!context)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "context");
    guard_t guard(name_lock_);
    tls_context_ = context;
}

void plain_socket::set_linger(bool on, int seconds) { iface_->set_linger(name(), on, seconds); }
void plain_socket::set_option(int value) { iface_->set_option(name(), value); }
void plain_socket::set_ttl(int hops) { iface_->set_ttl(name(), hops); }
void plain_socket::set_no_delay(bool on) { iface_->set_no_delay(name(), on); }

void plain_socket::set_on_sent(on_sent_t handler)
{
    auto holder = std::make_shared<const on_sent_t>(std::move(handler));
    guard_t guard(name_lock_);
    on_sent_ = std::move(holder);
}

void plain_socket::set_on_recv(on_recv_t handler)
{
    auto holder = std::make_shared<const on_recv_t>(std::move(handler));
    guard_t guard(name_lock_);
    on_recv_ = std::move(holder);
}

void plain_socket::set_on_connected(on_connected_t handler)
{
    guard_t guard(name_lock_);
    on_connected_ = std::move(handler);
}

void plain_socket::set_on_disconnected(on_disconnected_t handler)
{
    guard_t guard(name_lock_);
    on_disconnected_ = std::move(handler);
}

void plain_socket::set_on_secured(std::function<void(const std::string&)> handler)
{
    guard_t guard(name_lock_);
    on_secured_ = std::move(handler);
}

void plain_socket::set_on_invalid_certificate(std::function<void()> handler)
{
    guard_t guard(name_lock_);
    on_invalid_certificate_ = std::move(handler);
}

void plain_socket::set_on_acknowledge(std::function<void()> handler)
{
    auto holder = std::make_shared<const std::function<void()>>(std::move(handler));
    guard_t guard(name_lock_);
    on_acknowledge_ = std::move(holder);
}

bool plain_socket::has_tls(bool established) const
{
    if (established && !secure_start_)
        return false;
    guard_t guard(name_lock_);
    return tls_context_ != nullptr;
}

SSL* plain_socket::tls_handle() const
{
    guard_t guard(name_lock_);
    return tls_engine_ ? tls_engine_->ssl() : nullptr;
}

std::shared_ptr<tls::engine> plain_socket::current_engine() const
{
    guard_t guard(name_lock_);
    return tls_engine_;
}

std::string plain_socket::tls_description() const
{
    std::shared_ptr<tls::engine> engine = current_engine();
    return engine ? engine->used_cipher() : std::string();
}

std::string plain_socket::local_address_text(bool with_port) const
{
    const runtime::lstr_t scheme = iface_->scheme(has_tls(true));
    return std::string(scheme.ptr, scheme.len) + iface_->endpoint_text(true, with_port);
}

std::string plain_socket::remote_address_text(bool with_port) const
{
    const runtime::lstr_t scheme = iface_->scheme(has_tls(true));
    return std::string(scheme.ptr, scheme.len) + iface_->endpoint_text(false, with_port);
}

std::string plain_socket::remote_endpoint_text(bool with_scheme, bool with_port, bool) const
{
    return with_scheme ? remote_address_text(with_port) : iface_->endpoint_text(false, with_port);
}

std::string plain_socket::interface_name(int) const { return iface_->interface_name(); }

std::string plain_socket::connection_address_text(const std::list<network::utils::interface_t>&) const
{
    return iface_->connection_address_text();
}

std::string plain_socket::name() const
{
    guard_t guard(name_lock_);
    return name_;
}

std::string plain_socket::close_reason() const
{
    if (!reason_set_)
        return {};
    guard_t guard(error_lock_);
    return reason_;
}

std::shared_ptr<sockaddr_t> plain_socket::remote_sockaddr() const { return iface_->remote_sockaddr(); }

// ---- sending ----

template <class F>
void plain_socket::post_in_order(const char* failure, F&& step)
{
    ++posted_sends_;
    strand_->post([weak = weak_from_this(), failure, step = std::forward<F>(step)] {
        if (const sh_plain_socket self = weak.lock()) {
            --self->posted_sends_;
            network::detail::run_guarded(failure, [&] { step(*self); });
        }
    });
}

void plain_socket::send(const shared_data& data)
{
    if (const auto h = socket_debug ? runtime::logging::is_logged(subsystem_, LL_NOTICE) : 0)
        message(h, "Socket %p:%s: send %zu bytes (opened=%u error='%s')", static_cast<void*>(this), name().c_str(),
                data ? data->size() : 0, opened_ ? 1u : 0u, close_reason().c_str());
    if (!data || !opened_ || error_)
        return;
    // On the strand while a write is under way or the queue is cut (a
    // buffer's callback sending the next), and with no earlier send still on
    // its way through the strand: queued at once, for the write's completion
    // to take without a pass through the context. Nothing runs there that
    // the caller would see before send returns.
    if (strand_->running_in_this_thread() && (cutting_ || write_active_) && !posted_sends_.load()) {
        network::detail::run_guarded("Socket send failed because of %s", [&] { send_later(data, false); });
        return;
    }
    post_in_order("Socket send failed because of %s", [data](plain_socket& self) { self.send_later(data, false); });
}

void plain_socket::send_later(const shared_data& data, bool raw)
{
    if (!raw && late_queue_) {
        late_queue_->append(data);
        SOCKET_TRACE("send_later after handshake %zu bytes qlen=%zu:%zu", data->size(), late_queue_->count(),
                     late_queue_->pieces());
        return;
    }
    if (cutting_) {
        // A buffer's callback sends while the queue is cut: queued once the
        // cut is done, behind the pieces it made.
        held_sends_.emplace_back(data, raw);
        return;
    }
    enqueue(data, raw);
    process_send_queue(true);
}

void plain_socket::enqueue(const shared_data& data, bool raw)
{
    const bool crypt = !raw && !data->is_signal() && tls_in_force();
    if (crypt) {
        std::shared_ptr<tls::engine> engine = current_engine();
        if (!engine)
            exceptions_namespace::network_exception::raise(
                "unable to encrypt sending data because of there is no active SSL engine");
        queue_.append(std::make_shared<ssl_wrapper_t>(std::move(engine), data));
    } else {
        queue_.append(data);
    }
    SOCKET_TRACE("send_later %s data %zu bytes qlen=%zu:%zu", crypt ? "crypted" : "plain", data->size(),
                 queue_.count(), queue_.pieces());
}

void plain_socket::cut_send_queue()
{
    cutting_ = true;
    struct reset_t {
        bool& flag;
        ~reset_t() { flag = false; }
    } reset{cutting_};
    for (;;) {
        queue_.prepare();
        if (held_sends_.empty())
            return;
        held_queued_.clear();
        held_queued_.swap(held_sends_);
        for (const auto& [data, raw] : held_queued_)
            enqueue(data, raw);
        held_queued_.clear();
        if (queue_.pieces())
            return;
    }
}

void plain_socket::process_send_queue(bool from_send)
{
    if (error_) {
        if (const auto h = socket_debug ? runtime::logging::is_logged(subsystem_, LL_NOTICE) : 0)
            message(h, "Socket %p:%s: data socket send queue set error to '%s'", static_cast<void*>(this),
                    name().c_str(), close_reason().c_str());
        queue_.clear();
        held_sends_.clear();
        return;
    }
    if (from_send && write_active_) {
        SOCKET_TRACE("data socket send queue - already active");
        return;
    }
    cut_send_queue();
    if (!queue_.pieces()) {
        write_active_ = false;
        writes_at_once_ = 0;
        SOCKET_TRACE("data socket send queue has nothing to do");
        return;
    }
    write_active_ = true;
    // After a completed write the next is tried at once, and completed here
    // when the system takes bytes (a run of them bounded, so that the other
    // handlers get their turn); otherwise, and once the socket was closed,
    // it waits in the context.
    if (!from_send && opened_ && writes_at_once_ < max_writes_at_once) {
        error_code ec;
        const size_t size = iface_->try_send(queue_.buffers(), ec);
        if (ec != boost::asio::error::would_block) {
            ++writes_at_once_;
            SOCKET_TRACE("data socket send queue wrote at once");
            on_data_block_sent(ec, size);
            return;
        }
    }
    writes_at_once_ = 0;
    SOCKET_TRACE("data socket send queue activates async write");
    if (!send_completion_)
        send_completion_ = shared_completion(&plain_socket::on_data_block_sent);
    // The system reads the pieces until the send completes, even if the queue
    // is cleared or the socket is gone by then.
    iface_->async_send(queue_.buffers(), send_completion_, queue_.hold_sending(locker()));
}

void plain_socket::on_data_block_sent(const error_code& ec, size_t size)
{
    holder_sent sent;
    holder_acknowledge acknowledged;
    {
        guard_t guard(name_lock_);
        sent = on_sent_;
        acknowledged = on_acknowledge_;
    }
    queue_.sending_done();
    SOCKET_TRACE("data block sent size=%zu err=%d (%s)", size, ec.value(), ec ? error_text(ec).c_str() : "");
    const auto abort = [this] {
        queue_.clear();
        write_active_ = false;
        SOCKET_TRACE("data socket send aborted (%s)", close_reason().c_str());
    };
    if (ec) {
        if (log_errors_ && ec != boost::asio::error::broken_pipe && ec != boost::asio::error::connection_reset)
            runtime::logging::log_at(subsystem_, LL_ERROR, "%s: unable to send data because of %s", name().c_str(),
                                     error_text(ec).c_str());
        if (sent && *sent)
            network::detail::run_guarded("Socket sent handler failed because of %s",
                                         [&] { (*sent)(send_failed_size); });
        fail(error_text(ec));
        abort();
        return;
    }
    try {
        runtime::atomic_add64(&bytes_sent_, size);
        SOCKET_TRACE("call on_sent_callback=%u size=%zu", sent && *sent ? 1u : 0u, size);
        if (sent && *sent && !(*sent)(static_cast<unsigned int>(size))) {
            fail("aborted by callback");
            abort();
            return;
        }
        if (!opened_) {
            fail("socket closed");
            abort();
            return;
        }
        if (queue_.cleared() && !queue_.pieces()) {
            process_send_queue(false);
            return;
        }
        std::string* dump = socket_deep_debug ? &dump_ : nullptr;
        if (!queue_.acknowledge(size, dump))
            exceptions_namespace::BUG_exception::raise("socket output queue corrupt");
        if (dump) {
            SOCKET_TRACE("sent %zuB <%s>", size, runtime::quotes::encode(runtime::lstr_t(dump_.data(), dump_.size())).c_str());
            dump_.clear();
        }
        if (acknowledged && *acknowledged)
            (*acknowledged)();
        process_send_queue(false);
    } catch (const std::exception& e) {
        exceptions::log_exception(0, subsystem_, "%s: application sent handler failed: %s", name().c_str(), &e);
        on_disconnect();
        write_active_ = false;
    }
}

// ---- reading ----

size_t plain_socket::read_capacity() const { return std::min(read_limit, static_cast<size_t>(max_read_size_)); }

std::shared_ptr<input> plain_socket::read_buffer()
{
    if (spare_input_) {
        last_read_ = {};
        return std::move(spare_input_);
    }
    // Once its receiver let the last full read go, only this socket can reach
    // it: its buffer serves again, still in the cache, and so does the data
    // object made of it.
    if (last_read_.data && last_read_.data.use_count() == 1)
        return last_read_.buffer;
    last_read_ = {};
    return input::make(read_capacity());
}

void plain_socket::start_read()
{
    if (!opened_) {
        // Closed by a handler meanwhile: no read keeps the system socket.
        SOCKET_TRACE("data socket closed, no more reading");
        return;
    }
    SOCKET_TRACE("data socket start asynchronous read");
    try {
        if (!read_completion_)
            read_completion_ = shared_completion(&plain_socket::on_input);
        reading_ = read_buffer();
        // The read holds its buffer too: a socket gone meanwhile frees nothing under it.
        iface_->async_receive(reading_->data(), read_capacity(), read_completion_, locker(), reading_);
    } catch (const std::exception& e) {
        on_disconnect();
        exceptions_namespace::network_exception::raise("unable to start reading because of %s", e.what());
    }
}

void plain_socket::process_read_error(const error_code& ec)
{
    const std::string own = name();
    log_operation_error(subsystem_, LL_DEBUG3, runtime::lstr_t("read", 4), own.c_str(), ec);
    fail(ec == boost::asio::error::connection_aborted || ec == boost::asio::error::eof ? "connection aborted"
                                                                                        : error_text(ec));
    on_disconnect();
}

void plain_socket::on_input(const error_code& ec, size_t got)
{
    std::shared_ptr<input> buffer = std::move(reading_);
    if (ec == boost::asio::error::would_block) {
        SOCKET_TRACE("read would block");
        spare_input_ = std::move(buffer);
        start_read();
        return;
    }
    // A read that filled its buffer is followed at once by the next, made
    // here while the system has bytes; a run of them is bounded in reads and
    // in bytes (one read of the largest size), so that the other handlers,
    // and the sending side, get their turn.
    error_code error = ec;
    const size_t capacity = read_capacity();
    for (unsigned reads = 1;; ++reads) {
        const read_next_t next = take_input(error, got, buffer);
        if (next == read_next_t::stop)
            return;
        if (next == read_next_t::wait || reads == max_reads_at_once || (reads + 1) * capacity > read_limit ||
            !opened_)
            break;
        try {
            buffer.reset();
            buffer = read_buffer();
        } catch (const std::exception&) {
            break;  // start_read reports it
        }
        got = iface_->try_receive(buffer->data(), capacity, error);
        if (error == boost::asio::error::would_block) {
            SOCKET_TRACE("data socket read at once would block");
            spare_input_ = std::move(buffer);
            break;
        }
        SOCKET_TRACE("data socket read at once");
    }
    buffer.reset();
    start_read();
}

plain_socket::read_next_t plain_socket::take_input(const error_code& ec, size_t got,
                                                   const std::shared_ptr<input>& in)
{
    if (ec) {
        process_read_error(ec);
        return read_next_t::stop;
    }
    try {
        if (!got) {
            SOCKET_TRACE("data socket EOF");
            process_read_error(boost::asio::error::eof);
            return read_next_t::stop;
        }
        const bool secure = tls_in_force();
        SOCKET_TRACE("data socket read %zu %s bytes", got, secure ? "crypted" : "plain");
        runtime::atomic_add64(&bytes_received_, got);
        const read_next_t next = got == in->size() ? read_next_t::now : read_next_t::wait;
        if (secure) {
            // The TLS engine is done with the bytes when it returns: the
            // buffer serves the next read.
            spare_input_ = in;
            return deliver(process_tls_input(in->data(), got)) ? next : read_next_t::stop;
        }
        if (got == in->size()) {
            if (last_read_.buffer != in)
                last_read_ = {in, std::make_shared<shbuffer_buffer>(ip::sh_buffer(in))};
            else
                last_read_.data->seek_start();
            return deliver(last_read_.data) ? next : read_next_t::stop;
        }
        if (last_read_.buffer == in)
            last_read_ = {};
        std::shared_ptr<input> read = in;
        // A small read is copied out, so that a buffer held by the receiver
        // is never more than twice its bytes; the big one serves the next read.
        if (got < in->size() / 2) {
            read = input::make(got);
            std::memcpy(read->data(), in->data(), got);
            spare_input_ = in;
        } else {
            in->resize(got);
        }
        return deliver(std::make_shared<shbuffer_buffer>(ip::sh_buffer(std::move(read)))) ? next
                                                                                          : read_next_t::stop;
    } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell& e) {
        exceptions::log_exception(0, subsystem_, "%s: unable to exec SSL handshake because of %s", name().c_str(), &e);
        fail("invalid certificate");
        on_disconnect();
    } catch (const std::exception& e) {
        exceptions::log_exception(0, subsystem_, "%s: unable to execute application receive handler because of %s",
                                  name().c_str(), &e);
        on_disconnect();
    }
    return read_next_t::wait;
}

bool plain_socket::deliver(const shared_data& data)
{
    if (!data) {
        SOCKET_TRACE("data socket wants disconnect");
        on_disconnect();
        return false;
    }
    if (!data->size()) {
        SOCKET_TRACE("data socket had only SSL data");
        return true;
    }
    if (error_) {
        SOCKET_TRACE("data socket wants disconnect");
        on_disconnect();
        return false;
    }
    holder_recv received;
    {
        guard_t guard(name_lock_);
        received = on_recv_;
    }
    if (!received || !*received) {
        SOCKET_TRACE("data socket do not have receive handler");
        on_disconnect();
        return false;
    }
    if ((*received)(data))
        return true;
    SOCKET_TRACE("data socket wants disconnect");
    on_disconnect();
    return false;
}

// ---- TLS ----

void plain_socket::ssl_handshake(const shared_data& data)
{
    if (!has_tls(false))
        exceptions_namespace::network_exception::raise("unable to do ssl handshake because of no ssl context provided");
    if (const auto h = socket_debug ? runtime::logging::is_logged(subsystem_, LL_NOTICE) : 0)
        message(h, "Socket %p:%s: ssl_handshake (opened=%u error='%s')", static_cast<void*>(this), name().c_str(),
                opened_ ? 1u : 0u, close_reason().c_str());
    if (!opened_ || error_)
        return;
    if (const auto h = runtime::logging::is_logged(subsystem_, runtime::logging::LL_TRACE3))
        message(h, "%s: schedule SSL handshake", name().c_str());
    post_in_order("Socket TLS switch failed because of %s",
                  [data](plain_socket& self) { self.ssl_handshake_later(data); });
}

void plain_socket::ssl_handshake_later(const shared_data& data)
{
    if (data)
        send_later(data, false);
    if (has_tls(true)) {
        SOCKET_TRACE("ssl_handshake_later already done");
        return;
    }
    std::shared_ptr<tls::context> context;
    {
        guard_t guard(name_lock_);
        context = tls_context_;
    }
    if (!context)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "ssl_ctx");
    late_queue_ = std::make_unique<utils::socket_queue>(max_send_batch_, subsystem_);
    secure_start_ = true;
    create_ssl_engine("ssl_handshake_later");
    do_ssl_handshake();
}

void plain_socket::create_ssl_engine(const char* reason)
{
    std::shared_ptr<tls::context> context;
    {
        guard_t guard(name_lock_);
        context = tls_context_;
    }
    SOCKET_TRACE("create_ssl_engine '%s' context=%p", reason, static_cast<void*>(context.get()));
    if (!context)
        return;
    std::shared_ptr<tls::engine> engine = context->create();
    guard_t guard(name_lock_);
    tls_self_ = shared_from_this();
    tls_engine_ = std::move(engine);
    tls_started_ = true;
}

void plain_socket::do_ssl_handshake()
{
    std::shared_ptr<tls::engine> engine = current_engine();
    if (!engine)
        exceptions_namespace::network_exception::raise(
            "unable to make SSL handshake because of there is no active SSL engine");
    if (engine->handshake_done())
        return;
    SOCKET_TRACE("plain data socket ssl handshake, engine=%p", static_cast<void*>(engine.get()));
    engine->handshake();
    request_queue out;
    engine->pending_send(out, tls::engine::Handshake);
    if (!out.empty())
        send_later(std::make_shared<request_buffer>(std::move(out)), true);
}

shared_data plain_socket::process_tls_input(const char* data, size_t size)
{
    std::shared_ptr<tls::engine> engine = current_engine();
    SOCKET_TRACE("secure data socket %s %zu bytes, engine=%p", handshake_done_ ? "decrypt" : "SSL handshake",
                 size, static_cast<void*>(engine.get()));
    if (!engine)
        exceptions_namespace::network_exception::raise(
            "unable to process received data of there is no active SSL engine");
    // The engine reads the bytes where they are and keeps none of them.
    request_queue received = impl::make_request_from_const_data<stat::sslin>(data, size);
    request_queue plain, to_send;
    engine->decrypt(received, plain, to_send);
    // What the engine wants sent is TLS records already: it leaves as it is.
    if (!to_send.empty())
        send_later(std::make_shared<request_buffer>(std::move(to_send)), true);
    if (!handshake_done_ && engine->handshake_done()) {
        handshake_done_ = true;
        sh_plain_socket self;
        {
            guard_t guard(name_lock_);
            self = std::move(tls_self_);
        }
        SOCKET_TRACE("secure data socket receive %zu bytes: handshake done (%s)", size,
                     engine->used_cipher().c_str());
        if (late_queue_) {
            std::unique_ptr<utils::socket_queue> held = std::move(late_queue_);
            std::string built = make_name();
            std::function<void(const std::string&)> secured;
            {
                guard_t guard(name_lock_);
                name_ = built;
                secured = on_secured_;
            }
            if (secured)
                secured(built);
            for (const shared_data& item : held->take_all())
                send_later(item, false);
        } else {
            on_connected_t handler;
            {
                guard_t guard(name_lock_);
                handler = on_connected_;
            }
            if (!handler || !handler(shared_from_this()))
                return nullptr;
        }
    }
    if (engine->handshake_fail()) {
        if (engine->certificate_invalid()) {
            std::function<void()> rejected;
            {
                guard_t guard(name_lock_);
                rejected = on_invalid_certificate_;
            }
            fail("invalid certificate");
            if (rejected)
                rejected();
        }
        return nullptr;
    }
    return std::make_shared<request_buffer>(std::move(plain));
}

}  // namespace network::stream
