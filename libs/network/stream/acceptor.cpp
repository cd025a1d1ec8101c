#include "network/stream/acceptor.hpp"

#include <boost/asio/dispatch.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "network/detail/handler_guard.hpp"
#include "network/errors.hpp"
#include "network/ip/socket_options.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/time/time_units.hpp"

namespace network::stream {

using runtime::logging::LL_ERROR;
using runtime::logging::message;
using guard_t = runtime::syncers::spinlock::guard_t;

#define LISTEN_TRACE(format, ...)                                                                                 \
    do {                                                                                                          \
        if (const auto trace_h = debug_handle(subsystem_))                                                        \
            message(trace_h, "Socket %p:%s: " format, static_cast<const void*>(this), name().c_str(), ##__VA_ARGS__); \
    } while (0)

// ---- the acceptor implementations ----

template <class Socket>
generic_acceptor_impl<Socket>::generic_acceptor_impl(runtime::logging::subsystem_t subsystem,
                                                     const boost::asio::executor& executor, const endpoint_t& endpoint)
    : acceptor_iface(subsystem), acceptor_(executor), endpoint_(endpoint)
{
}

template <class Socket>
generic_acceptor_impl<Socket>::~generic_acceptor_impl()
{
    error_code ec;
    acceptor_.close(ec);
}

template <class Socket>
void generic_acceptor_impl<Socket>::open(error_code& ec)
{
    acceptor_.open(endpoint_.protocol(), ec);
    if (!ec)
        set_cloexec(acceptor_.native_handle());
}

template <class Socket>
void generic_acceptor_impl<Socket>::close(error_code& ec)
{
    ec.clear();
    if (acceptor_.is_open())
        acceptor_.close(ec);
}

template <class Socket>
void generic_acceptor_impl<Socket>::cancel(error_code& ec)
{
    if (!acceptor_.is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return;
    }
    acceptor_.cancel(ec);
}

template <class Socket>
void generic_acceptor_impl<Socket>::set_reuse_address(error_code& ec)
{
    acceptor_.set_option(typename acceptor_t::reuse_address(true), ec);
}

template <class Socket>
void generic_acceptor_impl<Socket>::bind(error_code& ec)
{
    if constexpr (is_tcp) {
        acceptor_.bind(endpoint_, ec);
    } else {
        // The file gets mode 0700 as it is created: no other user can ever
        // connect, not even before the factory sets the mode again (see the
        // header on the process-wide umask).
        const mode_t previous = ::umask(077);
        acceptor_.bind(endpoint_, ec);
        ::umask(previous);
        struct stat st {};
        if (!ec && ::lstat(endpoint_.path().c_str(), &st) == 0) {
            file_dev_ = st.st_dev;
            file_ino_ = st.st_ino;
        }
    }
    bound_ = !ec;
}

template <class Socket>
void generic_acceptor_impl<Socket>::listen(int backlog, error_code& ec)
{
    acceptor_.listen(backlog, ec);
}

template <class Socket>
void generic_acceptor_impl<Socket>::async_accept(const std::shared_ptr<plain_socket>& peer, completion_t handler)
{
    auto& target = static_cast<generic_socket_impl<Socket>&>(*peer->iface()).socket();
    acceptor_.async_accept(target, std::move(handler));
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::address_text() const
{
    if constexpr (is_tcp) {
        error_code ec;
        const endpoint_t local = acceptor_.local_endpoint(ec);
        if (ec || local.address().is_unspecified())
            return stream::endpoint_text(endpoint_, true);
        return stream::endpoint_text(local, true);
    } else {
        return endpoint_.path();
    }
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::endpoint_text() const
{
    if constexpr (is_tcp) {
        error_code ec;
        const endpoint_t local = acceptor_.local_endpoint(ec);
        return "tcp://" + stream::endpoint_text(ec ? endpoint_ : local, true);
    } else {
        return endpoint_.path();
    }
}

template <class Socket>
std::string generic_acceptor_impl<Socket>::log_text() const
{
    if (!bound_)
        return stream::endpoint_text(endpoint_, true);
    error_code ec;
    const endpoint_t local = acceptor_.local_endpoint(ec);
    return stream::endpoint_text(ec ? endpoint_ : local, true);
}

template <class Socket>
void generic_acceptor_impl<Socket>::remove_socket_file()
{
    if constexpr (!is_tcp) {
        if (!file_ino_)
            return;
        struct stat st {};
        const std::string path = endpoint_.path();
        if (::lstat(path.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_)
            network::utils::remove_socket_file(subsystem_, endpoint_);
        file_ino_ = 0;
    }
}

template <class Socket>
std::shared_ptr<plain_socket> generic_acceptor_impl<Socket>::make_socket(
    const boost::asio::executor& executor, const std::shared_ptr<tls::context>& context, bool secure_start,
    runtime::logging::subsystem_t subsystem, bool peer_name, uint32_t max_read_size, uint32_t max_send_batch)
{
    auto iface = std::make_shared<generic_socket_impl<Socket>>(subsystem, executor, endpoint_t());
    return std::make_shared<generic_socket<Socket>>(executor, std::move(iface), context, secure_start, subsystem,
                                                    peer_name, max_read_size, max_send_batch, true);
}

template class generic_acceptor_impl<tcp_socket_t>;
template class generic_acceptor_impl<unix_socket_t>;

// ---- the listener ----

plain_acceptor::plain_acceptor(const boost::asio::executor& executor, sh_acceptor acceptor,
                               std::shared_ptr<tls::context> context, on_connected_t on_connected,
                               runtime::logging::subsystem_t subsystem, uint32_t max_read_size,
                               uint32_t max_send_batch)
    : executor_(executor),
      acceptor_(std::move(acceptor)),
      context_(std::move(context)),
      on_connected_(std::move(on_connected)),
      locker_(network::utils::make_close_locker(network::utils::make_close_guard())),
      max_read_size_(max_read_size),
      max_send_batch_(max_send_batch),
      subsystem_(subsystem)
{
    if (const auto h = debug_handle(subsystem_))
        message(h, "Socket %p: listen socket implementation created", static_cast<void*>(this));
}

plain_acceptor::~plain_acceptor()
{
    try {
        close();
    } catch (const std::exception& e) {
        if (const auto h = runtime::logging::is_logged(subsystem_, LL_ERROR))
            message(h, "%s: unable to close accepting socket because of %s", name().c_str(), e.what());
    }
    if (const auto h = debug_handle(subsystem_))
        message(h, "Socket %p: listen socket implementation deleted (%s)", static_cast<void*>(this), name().c_str());
}

void plain_acceptor::init()
{
    error_code ec;
    acceptor_->open(ec);
    if (ec)
        exceptions_namespace::network_exception::raise("unable to create listening socket because of %s",
                                                       error_text(ec).c_str());
    acceptor_->set_reuse_address(ec);
    if (ec)
        exceptions_namespace::network_exception::raise(
            "unable to enable \"reuse address\" socket option because of %s", error_text(ec).c_str());
    acceptor_->bind(ec);
    if (ec)
        exceptions_namespace::network_exception::raise("unable to bind socket to \"%s\" because of %s",
                                                       acceptor_->log_text().c_str(), error_text(ec).c_str());
    {
        std::string text = acceptor_->address_text();
        guard_t guard(lock_);
        name_ = std::move(text);
    }
    acceptor_->listen(128, ec);
    if (ec)
        exceptions_namespace::network_exception::raise("unable to start listen on socket \"%s\" because of %s",
                                                       name().c_str(), error_text(ec).c_str());
    LISTEN_TRACE("listen socket implementation initialized");
}

void plain_acceptor::set_tls_context(const std::shared_ptr<tls::context>& context)
{
    guard_t guard(lock_);
    context_ = context;
}

void plain_acceptor::set_name_form(bool address_form)
{
    if (address_form == address_form_)
        return;
    std::string text = address_form ? acceptor_->address_text() : acceptor_->endpoint_text();
    guard_t guard(lock_);
    address_form_ = address_form;
    name_ = std::move(text);
}

std::string plain_acceptor::name() const
{
    guard_t guard(lock_);
    return name_;
}

void plain_acceptor::start_async_accept()
{
    LISTEN_TRACE("start async accept entered");
    try {
        std::shared_ptr<tls::context> context;
        network::utils::sh_close_locker_t locker;
        {
            guard_t guard(lock_);
            context = context_;
            locker = locker_;
        }
        sh_plain_socket socket =
            acceptor_->make_socket(executor_, context, true, subsystem_, true, max_read_size_, max_send_batch_);
        std::weak_ptr<plain_acceptor> weak = shared_from_this();
        acceptor_->async_accept(socket, [weak, acceptor = acceptor_, socket, locker](const error_code& ec) {
            network::detail::run_guarded("Accept handler failed because of %s", [&] {
                if (const auto self = weak.lock())
                    self->accept_handler(acceptor, socket, ec);
            });
        });
        LISTEN_TRACE("start async accept completed");
    } catch (const std::exception& e) {
        exceptions_namespace::network_exception::raise("unable to start accepting on \"%s\" because of %s",
                                                       name().c_str(), e.what());
    }
}

void plain_acceptor::accept_handler(const sh_acceptor& acceptor, const sh_plain_socket& socket, const error_code& ec)
{
    if (acceptor != acceptor_)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", "_acceptor.get() == socket_.get()");
    LISTEN_TRACE("accept handler entered");
    if (ec) {
        LISTEN_TRACE("accept handler error <%s>, finishing", error_text(ec).c_str());
        const std::string own = name();
        if (ec == boost::asio::error::operation_aborted) {
            if (const auto h = runtime::logging::is_logged(subsystem_, runtime::logging::LL_TRACE3))
                message(h, "%s: listening socket has finished operations", own.c_str());
        } else {
            log_operation_error(subsystem_, LL_ERROR, runtime::lstr_t("accept connection", 17), own.c_str(), ec);
        }
        schedule_listen_start();
        return;
    }
    try {
        start_async_accept();
        set_cloexec(socket->iface()->native_handle());
        socket->iface()->refresh_endpoints();
        LISTEN_TRACE("listen socket accept '%s' '%s'", socket->remote_endpoint_text(true, true, false).c_str(),
                     name().c_str());
        on_connected_t handler;
        std::shared_ptr<tls::context> context;
        {
            guard_t guard(lock_);
            handler = on_connected_;
            context = context_;
        }
        if (!handler) {
            LISTEN_TRACE("accept handler on_connected_ is zero -> close()");
            socket->close();
            return;
        }
        LISTEN_TRACE("accept handler on_connected");
        socket->set_on_connected(handler);
        socket->finish_init();
        if (!context) {
            if (!handler(socket)) {
                LISTEN_TRACE("accept handler on_connected_() failed -> close()");
                socket->close();
            } else {
                LISTEN_TRACE("accept handler on_connected_() called");
                socket->start();
            }
        } else {
            LISTEN_TRACE("accept handler SSL start");
            socket->start();
        }
        LISTEN_TRACE("accept handler finished");
    } catch (const std::exception& e) {
        exceptions::log_exception(0, subsystem_, "%s: unable to execute application connect handler: %s",
                                  name().c_str(), &e);
    }
}

void plain_acceptor::schedule_listen_start()
{
    timers::sh_steady timer = timers::make_steady(executor_);
    timer->expires_after(10 * runtime::time::ticks_per_second);
    std::weak_ptr<plain_acceptor> weak = weak_from_this();
    timer->async_wait([weak, timer](const error_code& ec) {
        if (const auto self = weak.lock())
            self->on_listen_start_timer(timer, ec);
    });
}

void plain_acceptor::on_listen_start_timer(const timers::sh_steady&, const error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    std::string failure;
    if (ec) {
        failure = error_text(ec);
    } else {
        try {
            start_async_accept();
            return;
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (const auto h = runtime::logging::is_logged(subsystem_, LL_ERROR))
        message(h, "%s: scheduled listen start failed because of %s", name().c_str(), failure.c_str());
    schedule_listen_start();
}

void plain_acceptor::close()
{
    if (!closed_.exchange(true)) {
        network::utils::sh_close_locker_t own;
        {
            guard_t guard(lock_);
            own = std::move(locker_);
        }
        network::utils::sh_close_guard_t guard = own ? own->guard : network::utils::make_close_guard();
        own.reset();
        timers::sh_steady timer = timers::make_steady(executor_);
        boost::asio::dispatch(executor_, [acceptor = acceptor_, guard, timer] {
            error_code ec;
            acceptor->cancel(ec);
            deferred_close(timer, acceptor, guard, error_code());
        });
    }
    guard_t guard(lock_);
    on_connected_ = nullptr;
    context_.reset();
}

void plain_acceptor::deferred_close(timers::sh_steady timer, sh_acceptor acceptor, network::utils::sh_close_guard_t guard,
                                    const error_code& ec)
{
    if (ec)
        return;
    if (!guard->closed) {
        timer->expires_after(runtime::time::ticks_per_second);
        timer->async_wait([timer, acceptor, guard](const error_code& e) { deferred_close(timer, acceptor, guard, e); });
        return;
    }
    acceptor->remove_socket_file();
    error_code ignored;
    acceptor->close(ignored);
}

}  // namespace network::stream
