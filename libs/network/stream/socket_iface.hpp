#pragma once
// The thin layer over one system stream socket or listening socket, written
// once for TCP and unix-domain sockets. Every call with an error code reports
// there and never throws; a closed descriptor gives "bad descriptor".
// Used only on the owning socket's strand (the io thread).

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/stream/socket.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

namespace network::stream {

using tcp_socket_t = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::executor>;
using unix_socket_t = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, boost::asio::executor>;

using error_code = boost::system::error_code;
using completion_t = std::function<void(const error_code&)>;
using send_completion_t = std::function<void(const error_code&, size_t)>;
// The completion of a socket's reads or of its writes: made once, shared by
// every operation of its kind.
using sh_io_completion = std::shared_ptr<const send_completion_t>;
// What an operation keeps alive for as long as it needs it.
using io_hold_t = std::shared_ptr<void>;

// Texts of endpoints: "1.2.3.4:5", "[::1]:5" (without the port when asked),
// and unix-domain paths as they are.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_port = true);
std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint, bool with_port = true);
// Marks a descriptor close-on-exec (asio opens and accepts without it).
void set_cloexec(int fd);
// The error's message and value, for error texts.
std::string error_text(const error_code& error);

extern bool socket_debug;       // ZRVCSD_STREAM_SOCKET_DEBUG
extern bool socket_deep_debug;  // ZRVCSD_STREAM_SOCKET_DEEP_DEBUG
extern bool socket_delay;       // ZRVCSD_STREAM_SOCKET_DELAY
extern bool endpoint_with_ptr;  // ZRVCSD_STREAM_ENDPOINT_WITH_PTR

// The handle of a socket debug line on `subsystem`, 0 when not shown.
inline runtime::logging::handle_t debug_handle(runtime::logging::subsystem_t subsystem)
{
    return socket_debug ? runtime::logging::is_logged(subsystem, runtime::logging::LL_ERROR) : 0;
}

class socket_iface {
public:
    explicit socket_iface(runtime::logging::subsystem_t subsystem);
    virtual ~socket_iface() = 0;

    virtual void refresh_endpoints() = 0;
    virtual void open(error_code& ec) = 0;
    virtual void close(error_code& ec) = 0;
    virtual void shutdown(int how, error_code& ec) = 0;
    virtual void cancel(error_code& ec) = 0;
    virtual void async_connect(completion_t handler) = 0;
    // One read of at most `size` bytes into `data` once there are any; the
    // end of the stream completes with eof. `buffer` (which holds `data`) is
    // kept until the bytes are in, `held` until `handler` has run.
    virtual void async_receive(void* data, size_t size, sh_io_completion handler, io_hold_t held,
                               io_hold_t buffer) = 0;
    // One gathered send of as much as the system takes; `held` is kept until
    // `handler` has run.
    virtual void async_send(const std::vector<boost::asio::const_buffer>& buffers, sh_io_completion handler,
                            io_hold_t held) = 0;
    // The same send made now without waiting: the bytes the system took, or
    // would_block when it takes none yet (always, unless the socket can).
    virtual size_t try_send(const std::vector<boost::asio::const_buffer>& buffers, error_code& ec);
    // One read made now without waiting: the bytes it took (eof at the end
    // of the stream), or would_block when none are there yet (always, unless
    // the socket can).
    virtual size_t try_receive(void* data, size_t size, error_code& ec);
    virtual void set_non_blocking(bool on) = 0;
    virtual void set_linger(const std::string& name, bool on, int seconds) = 0;
    virtual void set_option(const std::string& name, int value) = 0;
    virtual void set_ttl(const std::string& name, int hops) = 0;
    virtual void set_no_delay(const std::string& name, bool on) = 0;
    virtual runtime::lstr_t scheme(bool tls) const = 0;
    virtual std::string endpoint_text(bool local, bool with_port) const = 0;
    virtual std::string interface_name() const = 0;
    // TCP: the local endpoint as "address:port", read now; empty otherwise.
    virtual std::string connection_address_text() const = 0;
    virtual std::string descriptor_text() const = 0;
    virtual std::shared_ptr<sockaddr_t> remote_sockaddr() const = 0;
    virtual std::string target_text() const = 0;
    virtual int native_handle() = 0;

protected:
    runtime::logging::subsystem_t subsystem_;
};
using sh_socket_iface = std::shared_ptr<socket_iface>;

template <class Socket>
class generic_socket_impl final : public socket_iface {
public:
    using socket_t = Socket;
    using protocol_t = typename Socket::protocol_type;
    using endpoint_t = typename protocol_t::endpoint;

    // A socket to connect to `target`.
    generic_socket_impl(runtime::logging::subsystem_t subsystem, const boost::asio::executor& executor,
                        const endpoint_t& target);
    // An existing (connected or about to be accepted into) socket.
    generic_socket_impl(runtime::logging::subsystem_t subsystem, std::shared_ptr<Socket> socket,
                        const endpoint_t& target = endpoint_t());
    ~generic_socket_impl() override;

    void refresh_endpoints() override;
    void open(error_code& ec) override;
    void close(error_code& ec) override;
    void shutdown(int how, error_code& ec) override;
    void cancel(error_code& ec) override;
    void async_connect(completion_t handler) override;
    void async_receive(void* data, size_t size, sh_io_completion handler, io_hold_t held, io_hold_t buffer) override;
    void async_send(const std::vector<boost::asio::const_buffer>& buffers, sh_io_completion handler,
                    io_hold_t held) override;
    size_t try_send(const std::vector<boost::asio::const_buffer>& buffers, error_code& ec) override;
    size_t try_receive(void* data, size_t size, error_code& ec) override;
    void set_non_blocking(bool on) override;
    void set_linger(const std::string& name, bool on, int seconds) override;
    void set_option(const std::string&, int) override {}
    void set_ttl(const std::string& name, int hops) override;
    void set_no_delay(const std::string& name, bool on) override;
    runtime::lstr_t scheme(bool tls) const override;
    std::string endpoint_text(bool local, bool with_port) const override;
    std::string interface_name() const override;
    std::string connection_address_text() const override;
    std::string descriptor_text() const override;
    std::shared_ptr<sockaddr_t> remote_sockaddr() const override;
    std::string target_text() const override;
    int native_handle() override { return socket_->is_open() ? socket_->native_handle() : -1; }

    Socket& socket() { return *socket_; }

private:
    static constexpr bool is_tcp = std::is_same_v<protocol_t, boost::asio::ip::tcp>;

    std::shared_ptr<Socket> socket_;
    endpoint_t target_;
    endpoint_t remote_;
    endpoint_t local_;
};

using tcp_socket_impl = generic_socket_impl<tcp_socket_t>;
using unix_socket_impl = generic_socket_impl<unix_socket_t>;
extern template class generic_socket_impl<tcp_socket_t>;
extern template class generic_socket_impl<unix_socket_t>;

class plain_socket;

class acceptor_iface {
public:
    explicit acceptor_iface(runtime::logging::subsystem_t subsystem);
    virtual ~acceptor_iface() = 0;

    virtual void open(error_code& ec) = 0;
    virtual void close(error_code& ec) = 0;
    virtual void cancel(error_code& ec) = 0;
    virtual void set_reuse_address(error_code& ec) = 0;
    virtual void bind(error_code& ec) = 0;
    virtual void listen(int backlog, error_code& ec) = 0;
    // Accepts into `peer`, a socket made by make_socket.
    virtual void async_accept(const std::shared_ptr<plain_socket>& peer, completion_t handler) = 0;
    virtual std::string address_text() const = 0;
    virtual std::string endpoint_text() const = 0;
    virtual std::string log_text() const = 0;
    virtual void remove_socket_file() = 0;
    virtual std::shared_ptr<plain_socket> make_socket(const boost::asio::executor& executor,
                                                      const std::shared_ptr<tls::context>& context, bool secure_start,
                                                      runtime::logging::subsystem_t subsystem, bool peer_name,
                                                      uint32_t max_read_size, uint32_t max_send_batch) = 0;

protected:
    runtime::logging::subsystem_t subsystem_;
};
using sh_acceptor = std::shared_ptr<acceptor_iface>;

}  // namespace network::stream
