#include "network/stream/socket_iface.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "network/ip/socket_options.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/stream/plain_socket.hpp"

namespace network::stream {

bool socket_debug = false;
bool socket_deep_debug = false;
bool socket_delay = false;
bool endpoint_with_ptr = false;

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint, bool with_port)
{
    const auto address = endpoint.address();
    std::string out = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    if (with_port)
        out += ":" + std::to_string(endpoint.port());
    return out;
}

std::string endpoint_text(const boost::asio::local::stream_protocol::endpoint& endpoint, bool)
{
    return endpoint.path();
}

void set_cloexec(int fd)
{
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string error_text(const error_code& error) { return error.message() + " (code: " + std::to_string(error.value()) + ")"; }

socket_iface::socket_iface(runtime::logging::subsystem_t subsystem) : subsystem_(subsystem)
{
    if (const auto h = debug_handle(subsystem_))
        runtime::logging::message(h, "Socket iface %p created", static_cast<void*>(this));
}

size_t socket_iface::try_send(const std::vector<boost::asio::const_buffer>&, error_code& ec)
{
    ec = boost::asio::error::would_block;
    return 0;
}

size_t socket_iface::try_receive(void*, size_t, error_code& ec)
{
    ec = boost::asio::error::would_block;
    return 0;
}

socket_iface::~socket_iface()
{
    if (const auto h = debug_handle(subsystem_))
        runtime::logging::message(h, "Socket iface %p deleted", static_cast<void*>(this));
}

acceptor_iface::acceptor_iface(runtime::logging::subsystem_t subsystem) : subsystem_(subsystem)
{
    if (const auto h = debug_handle(subsystem_))
        runtime::logging::message(h, "Acceptor iface %p created", static_cast<void*>(this));
}

acceptor_iface::~acceptor_iface()
{
    if (const auto h = debug_handle(subsystem_))
        runtime::logging::message(h, "Acceptor iface %p deleted", static_cast<void*>(this));
}

template <class Socket>
generic_socket_impl<Socket>::generic_socket_impl(runtime::logging::subsystem_t subsystem,
                                                 const boost::asio::executor& executor, const endpoint_t& target)
    : socket_iface(subsystem), socket_(std::make_shared<Socket>(executor)), target_(target)
{
}

template <class Socket>
generic_socket_impl<Socket>::generic_socket_impl(runtime::logging::subsystem_t subsystem,
                                                 std::shared_ptr<Socket> socket, const endpoint_t& target)
    : socket_iface(subsystem), socket_(std::move(socket)), target_(target)
{
    if (socket_->is_open())
        set_cloexec(socket_->native_handle());
}

template <class Socket>
generic_socket_impl<Socket>::~generic_socket_impl() = default;

template <class Socket>
void generic_socket_impl<Socket>::refresh_endpoints()
{
    error_code ec;
    remote_ = socket_->remote_endpoint(ec);
    if (ec) {
        remote_ = endpoint_t();
        if (const auto h = debug_handle(subsystem_))
            runtime::logging::message(h, "Socket %p remote_endpoint -> '%s'", static_cast<void*>(this),
                                      error_text(ec).c_str());
    }
    local_ = socket_->local_endpoint(ec);
    if (ec) {
        local_ = endpoint_t();
        if (const auto h = debug_handle(subsystem_))
            runtime::logging::message(h, "Socket %p local_endpoint -> '%s'", static_cast<void*>(this),
                                      error_text(ec).c_str());
    }
}

template <class Socket>
void generic_socket_impl<Socket>::open(error_code& ec)
{
    ec.clear();
    if (socket_->is_open())
        return;
    socket_->open(target_.protocol(), ec);
    if (!ec) {
        set_cloexec(socket_->native_handle());
        refresh_endpoints();
    }
}

template <class Socket>
void generic_socket_impl<Socket>::close(error_code& ec)
{
    ec.clear();
    if (socket_->is_open())
        socket_->close(ec);
}

template <class Socket>
void generic_socket_impl<Socket>::shutdown(int how, error_code& ec)
{
    if (!socket_->is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return;
    }
    socket_->shutdown(static_cast<typename Socket::shutdown_type>(how), ec);
}

template <class Socket>
void generic_socket_impl<Socket>::cancel(error_code& ec)
{
    if (!socket_->is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return;
    }
    socket_->cancel(ec);
}

template <class Socket>
void generic_socket_impl<Socket>::async_connect(completion_t handler)
{
    error_code ec;
    open(ec);
    if (ec) {
        boost::asio::post(socket_->get_executor(), [handler = std::move(handler), ec] { handler(ec); });
        return;
    }
    socket_->async_connect(target_, [socket = socket_, handler = std::move(handler)](const error_code& e) { handler(e); });
}

// asio reads at once when the last read left bytes behind, and otherwise
// from the reactor when the descriptor becomes readable: no readiness wait
// to re-arm and no size query per read.
template <class Socket>
void generic_socket_impl<Socket>::async_receive(void* data, size_t size, sh_io_completion handler, io_hold_t held,
                                                io_hold_t buffer)
{
    if (socket_deep_debug)
        if (const auto h = debug_handle(subsystem_))
            runtime::logging::message(h, "Socket: async_receive of %zu bytes func=%u", size, handler ? 1u : 0u);
    // The buffer goes before the completion runs: its owner holds it then,
    // and the completion sees who else does.
    socket_->async_receive(boost::asio::buffer(data, size),
                           [socket = socket_, handler = std::move(handler), held = std::move(held),
                            buffer = std::move(buffer)](const error_code& e, size_t n) mutable {
                               buffer.reset();
                               (*handler)(e, n);
                           });
}

template <class Socket>
void generic_socket_impl<Socket>::async_send(const std::vector<boost::asio::const_buffer>& buffers,
                                             sh_io_completion handler, io_hold_t held)
{
    auto completion = [socket = socket_, handler = std::move(handler), held = std::move(held)](const error_code& e,
                                                                                               size_t n) {
        (*handler)(e, n);
    };
    // One buffer goes as itself: a plain send, and no copy of the list.
    if (buffers.size() == 1)
        socket_->async_send(buffers.front(), std::move(completion));
    else
        socket_->async_send(buffers, std::move(completion));
}

// As asio sends: without SIGPIPE, and a call the signal interrupted is made
// again; it never blocks, whatever the descriptor's mode.
template <class Socket>
size_t generic_socket_impl<Socket>::try_send(const std::vector<boost::asio::const_buffer>& buffers, error_code& ec)
{
    if (!socket_->is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    constexpr size_t max_pieces = 64;
    iovec pieces[max_pieces];
    size_t count = 0;
    for (const auto& b : buffers) {
        if (count == max_pieces)
            break;
        pieces[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    const int fd = socket_->native_handle();
    for (;;) {
        // One buffer goes as a plain send, which spares the system the list.
        const ssize_t n = count == 1 ? ::send(fd, pieces[0].iov_base, pieces[0].iov_len, flags)
                                     : ::sendmsg(fd, &message, flags);
        if (n >= 0) {
            ec.clear();
            return static_cast<size_t>(n);
        }
        if (errno == EINTR)
            continue;
        ec = error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

// As asio receives: a call the signal interrupted is made again; it never
// blocks, whatever the descriptor's mode.
template <class Socket>
size_t generic_socket_impl<Socket>::try_receive(void* data, size_t size, error_code& ec)
{
    if (!socket_->is_open()) {
        ec = boost::asio::error::bad_descriptor;
        return 0;
    }
    for (;;) {
        const ssize_t n = ::recv(socket_->native_handle(), data, size, MSG_DONTWAIT);
        if (n > 0) {
            ec.clear();
            return static_cast<size_t>(n);
        }
        if (n == 0) {
            ec = boost::asio::error::eof;
            return 0;
        }
        if (errno == EINTR)
            continue;
        ec = error_code(errno, boost::asio::error::get_system_category());
        return 0;
    }
}

// The option setters are the library's shared ones, so that every socket
// kind logs the same texts on "Socket" and an IPv6 socket gets the IPv6
// option whatever the target it was made with.
template <class Socket>
void generic_socket_impl<Socket>::set_non_blocking(bool on)
{
    if (on) {
        network::utils::set_non_blocking(*socket_, target_text());
        return;
    }
    error_code ec;
    socket_->non_blocking(false, ec);
    if (ec)
        network::utils::log_socket_option(target_text(), "clear O_NONBLOCK handle flag", ec);
}

template <class Socket>
void generic_socket_impl<Socket>::set_linger(const std::string& name, bool on, int seconds)
{
    if constexpr (is_tcp)
        network::utils::enable_linger(*socket_, name, on, seconds);
}

template <class Socket>
void generic_socket_impl<Socket>::set_ttl(const std::string& name, int hops)
{
    if constexpr (is_tcp)
        network::utils::set_unicast_hops(*socket_, name, hops);
}

template <class Socket>
void generic_socket_impl<Socket>::set_no_delay(const std::string& name, bool on)
{
    if constexpr (is_tcp)
        network::utils::set_no_delay(*socket_, name, on);
}

template <class Socket>
runtime::lstr_t generic_socket_impl<Socket>::scheme(bool tls) const
{
    if constexpr (is_tcp)
        return tls ? cons::lstr_sslu : cons::lstr_tcpu;
    else
        return tls ? cons::lstr_unxussl : cons::lstr_unxu;
}

template <class Socket>
std::string generic_socket_impl<Socket>::endpoint_text(bool local, bool with_port) const
{
    return stream::endpoint_text(local ? local_ : remote_, with_port);
}

template <class Socket>
std::string generic_socket_impl<Socket>::connection_address_text() const
{
    std::string out;
    if constexpr (is_tcp) {
        error_code ec;
        const auto local = socket_->local_endpoint(ec);
        if (!ec)
            network::utils::make_tcp_endpoint_text(out, local, false, false, true);
    }
    return out;
}

template <class Socket>
std::string generic_socket_impl<Socket>::interface_name() const
{
    if constexpr (is_tcp) {
        error_code ec;
        const auto local = socket_->local_endpoint(ec);
        if (ec)
            return {};
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) < 0)
            return {};
        std::string found;
        for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
            if (!i->ifa_addr)
                continue;
            if (i->ifa_addr->sa_family == AF_INET && local.address().is_v4()) {
                const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
                if (ntohl(a->sin_addr.s_addr) == local.address().to_v4().to_uint())
                    found = i->ifa_name;
            } else if (i->ifa_addr->sa_family == AF_INET6 && local.address().is_v6()) {
                const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
                const auto bytes = local.address().to_v6().to_bytes();
                if (std::memcmp(a->sin6_addr.s6_addr, bytes.data(), bytes.size()) == 0)
                    found = i->ifa_name;
            }
        }
        ::freeifaddrs(list);
        return found;
    } else {
        return {};
    }
}

template <class Socket>
std::string generic_socket_impl<Socket>::descriptor_text() const
{
    error_code ec;
    const auto remote = socket_->remote_endpoint(ec);
    if (ec)
        return "<not_connected>";
    return stream::endpoint_text(remote, true);
}

template <class Socket>
std::shared_ptr<sockaddr_t> generic_socket_impl<Socket>::remote_sockaddr() const
{
    auto out = std::make_shared<sockaddr_t>();
    const size_t size = remote_.size();
    std::memcpy(&out->address, remote_.data(), std::min(size, sizeof out->address));
    out->length = static_cast<socklen_t>(size);
    return out;
}

template <class Socket>
std::string generic_socket_impl<Socket>::target_text() const
{
    if constexpr (is_tcp)
        return stream::endpoint_text(target_, true);
    else
        return "unx://" + target_.path();
}

template class generic_socket_impl<tcp_socket_t>;
template class generic_socket_impl<unix_socket_t>;

}  // namespace network::stream
