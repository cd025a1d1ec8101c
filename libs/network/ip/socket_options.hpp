#pragma once
// Option setters that every socket of the library runs when it is opened.
// A failing option is logged on "Socket" (WARNING) and the socket stays
// usable; only the argument checks named below throw.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <stdexcept>
#include <string>

#include "network/ip/interfaces.hpp"
#include "network/ip/socket_utils.hpp"
#include "runtime/log/logging.hpp"

namespace network::utils {

// WARNING "name: unable to action because of error" on a failure, DEBUG3
// "name: action" on success.
void log_socket_option(const std::string& name, const char* action, const boost::system::error_code& error);

namespace detail {
inline boost::system::error_code last_error()
{
    return boost::system::error_code(errno, boost::system::system_category());
}

template <class Socket>
boost::system::error_code set_int_option(Socket& socket, int level, int option, const void* value, socklen_t size)
{
    if (!socket.is_open())
        return boost::asio::error::bad_descriptor;
    if (::setsockopt(socket.native_handle(), level, option, value, size) != 0)
        return last_error();
    return {};
}

template <class Socket>
bool is_ipv6(Socket& socket)
{
    boost::system::error_code ignored;
    return socket.local_endpoint(ignored).protocol().family() == AF_INET6;
}
}  // namespace detail

// Any asio socket or acceptor. A failure on a socket already marked
// non-blocking is not reported.
template <class Socket>
void set_non_blocking(Socket& socket, const std::string& name)
{
    boost::system::error_code error;
    if (!socket.is_open()) {
        error = boost::asio::error::bad_descriptor;
    } else {
        int on = 1;
        if (::ioctl(socket.native_handle(), FIONBIO, &on) != 0)
            error = detail::last_error();
        else
            socket.non_blocking(true, error);
    }
    if (error && !socket.non_blocking())
        log_socket_option(name, "set O_NONBLOCK handle flag", error);
}

template <class Socket>
void set_unicast_hops(Socket& socket, const std::string& name, int hops)
{
    const bool v6 = detail::is_ipv6(socket);
    const auto error = detail::set_int_option(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_UNICAST_HOPS : IP_TTL,
                                              &hops, sizeof hops);
    if (error)
        log_socket_option(name, "set IP_TTL option", error);
}

// Raises std::out_of_range above 255, before any system call.
template <class Socket>
void set_multicast_hops(Socket& socket, const std::string& name, unsigned hops)
{
    if (hops > 255)
        throw std::out_of_range("multicast hops value out of range");
    boost::system::error_code error;
    if (detail::is_ipv6(socket)) {
        const int value = static_cast<int>(hops);
        error = detail::set_int_option(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value);
    } else {
        const unsigned char value = static_cast<unsigned char>(hops);
        error = detail::set_int_option(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value);
    }
    if (error)
        log_socket_option(name, "set IP_TTL option", error);
}

template <class Socket>
void enable_linger(Socket& socket, const std::string& name, bool on, int seconds)
{
    boost::system::error_code error;
    if (!socket.is_open())
        error = boost::asio::error::bad_descriptor;
    else if (!set_linger(socket.native_handle(), on, seconds))
        error = detail::last_error();
    if (error)
        log_socket_option(name, "enable linger option", error);
}

// A failed set whose read-back already shows the wanted value is silent.
// Raises std::length_error for a read-back of neither 1 nor 4 bytes.
template <class Socket>
void set_no_delay(Socket& socket, const std::string& name, bool on)
{
    const int value = on ? 1 : 0;
    const auto error = detail::set_int_option(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
    if (!error)
        return;
    if (socket.is_open()) {
        int current = 0;
        socklen_t size = sizeof current;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &current, &size) == 0) {
            if (size == 1)
                current = *reinterpret_cast<unsigned char*>(&current);
            else if (size != sizeof current)
                throw std::length_error("boolean socket option resize");
            if ((current != 0) == on)
                return;
        }
    }
    log_socket_option(name, "set TCP_NODELAY socket mode", error);
}

// Removes a stale socket file before a listener binds its path. Only a
// socket owned by this process's user is removed (lstat, never followed);
// anything else is left and logged at WARNING. True when no file is left at
// the path. Never throws.
bool remove_socket_file(runtime::logging::subsystem_t subsystem,
                        const boost::asio::local::stream_protocol::endpoint& endpoint);

// The name of the interface that owns `address` (IPv4: the address; IPv6: the
// scope id). An empty list is first filled from the system; `name_out` is
// left alone when nothing matches.
void interface_name_of(std::string& name_out, const boost::asio::ip::address& address,
                       std::list<interface_t>& interfaces);

}  // namespace network::utils
