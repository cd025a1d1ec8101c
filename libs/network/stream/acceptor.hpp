#pragma once
// Listeners: one accept is pending at all times; each accepted connection
// becomes an opened, named and started data socket (plain, or TLS when the
// listener has a context). A failed accept is retried after 10 seconds, for
// as long as the listener object lives.
//
// Unix-domain socket files are never connectable by other users: the socket
// is bound under umask(077), so the file is 0700 from its creation, and the
// factory sets 0700 again afterwards. The path must be free or hold a stale
// socket of our own user (removed first). The umask is process-wide for the
// instant of the bind: a file another thread creates meanwhile can only come
// out with fewer permissions, never more, and the runtime's file writers set
// their final modes whatever the umask.
//
// Owned by shared pointers (the factory makes them); handlers hold it weakly
// and run on the io thread.

#include <boost/asio/basic_socket_acceptor.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "network/stream/plain_socket.hpp"
#include "runtime/errors/exceptions.hpp"

namespace exceptions_namespace {
ZV_EXCEPTION_CLASS(chmod_io_error_exception, io_error_exception);
}

namespace network::stream {

class plain_acceptor : public listen_socket, public std::enable_shared_from_this<plain_acceptor> {
public:
    plain_acceptor(const boost::asio::executor& executor, sh_acceptor acceptor, std::shared_ptr<tls::context> context,
                   on_connected_t on_connected, runtime::logging::subsystem_t subsystem, uint32_t max_read_size,
                   uint32_t max_send_batch);
    ~plain_acceptor() override;

    void set_tls_context(const std::shared_ptr<tls::context>& context) override;
    std::string address_text() const override { return acceptor_->address_text(); }
    std::string endpoint_text() const override { return acceptor_->endpoint_text(); }
    void set_name_form(bool address_form) override;
    std::string name() const override;
    void close() override;

    // Open, reuse address, bind, listen (backlog 128); raises network_exception.
    void init();
    void start_async_accept();

private:
    void accept_handler(const sh_acceptor& acceptor, const sh_plain_socket& socket, const error_code& ec);
    void schedule_listen_start();
    void on_listen_start_timer(const timers::sh_steady& timer, const error_code& ec);
    static void deferred_close(timers::sh_steady timer, sh_acceptor acceptor, network::utils::sh_close_guard_t guard,
                               const error_code& ec);

    boost::asio::executor executor_;
    sh_acceptor acceptor_;
    mutable runtime::syncers::spinlock lock_;
    std::shared_ptr<tls::context> context_;
    on_connected_t on_connected_;
    std::string name_;
    network::utils::sh_close_locker_t locker_;
    const uint32_t max_read_size_;
    const uint32_t max_send_batch_;
    const runtime::logging::subsystem_t subsystem_;
    bool address_form_ = true;
    std::atomic<bool> closed_{false};
};

template <class Socket>
class generic_acceptor_impl final : public acceptor_iface {
public:
    using protocol_t = typename Socket::protocol_type;
    using endpoint_t = typename protocol_t::endpoint;
    using acceptor_t = boost::asio::basic_socket_acceptor<protocol_t, boost::asio::executor>;

    generic_acceptor_impl(runtime::logging::subsystem_t subsystem, const boost::asio::executor& executor,
                          const endpoint_t& endpoint);
    ~generic_acceptor_impl() override;

    void open(error_code& ec) override;
    void close(error_code& ec) override;
    void cancel(error_code& ec) override;
    void set_reuse_address(error_code& ec) override;
    void bind(error_code& ec) override;
    void listen(int backlog, error_code& ec) override;
    void async_accept(const std::shared_ptr<plain_socket>& peer, completion_t handler) override;
    std::string address_text() const override;
    std::string endpoint_text() const override;
    std::string log_text() const override;
    void remove_socket_file() override;
    std::shared_ptr<plain_socket> make_socket(const boost::asio::executor& executor,
                                              const std::shared_ptr<tls::context>& context, bool secure_start,
                                              runtime::logging::subsystem_t subsystem, bool peer_name,
                                              uint32_t max_read_size, uint32_t max_send_batch) override;

private:
    static constexpr bool is_tcp = std::is_same_v<protocol_t, boost::asio::ip::tcp>;

    acceptor_t acceptor_;
    endpoint_t endpoint_;
    bool bound_ = false;
    // The socket file we made (unix-domain), removed only while it is still ours.
    dev_t file_dev_ = 0;
    ino_t file_ino_ = 0;
};

using tcp_acceptor_impl = generic_acceptor_impl<tcp_socket_t>;
using unix_acceptor_impl = generic_acceptor_impl<unix_socket_t>;
extern template class generic_acceptor_impl<tcp_socket_t>;
extern template class generic_acceptor_impl<unix_socket_t>;

template <class Socket>
class generic_acceptor final : public plain_acceptor {
public:
    using plain_acceptor::plain_acceptor;
};
using tcpip_listen = generic_acceptor<tcp_socket_t>;
using unixds_listen = generic_acceptor<unix_socket_t>;

}  // namespace network::stream
