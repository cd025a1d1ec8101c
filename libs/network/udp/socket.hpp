#pragma once
// The library's datagram socket: one logical UDP endpoint that may own several
// OS sockets (a multicast receiver reads the group socket, the interface
// socket and the interface broadcast sockets) and sends from one of them, the
// primary socket. Reading starts at creation and goes on until the object is
// released; every callback runs on the I/O context's thread under a guard
// that logs an escaping exception. Handlers hold the object weakly.
//
//   auto s = network::udp::make_server(io.get_executor(), group, local, on_datagram, SS_DISCOSERV);
//   s->send(std::make_shared<network::udp::socket::discovery>(bytes), sender);

#include <boost/asio/executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/udp/ip_buffer.hpp"
#include "runtime/log/logging.hpp"

namespace network::udp {

namespace stat {
// Buffer statistics groups.
struct input {
    static inline ip::detail::stat_group group;
};
struct output {
    static inline ip::detail::stat_group group;
};
struct update {
    static inline ip::detail::stat_group group;
};
struct discovery {
    static inline ip::detail::stat_group group;
};
struct snmp {
    static inline ip::detail::stat_group group;
};
}  // namespace stat

class socket;
using sh_socket = std::shared_ptr<socket>;
using endpoint = boost::asio::ip::udp::endpoint;

class socket {
public:
    class input;
    class output;
    class update;
    class discovery;
    class snmp;

    using receive_callback = std::function<void(const ip::sh_buffer&, const endpoint& sender, const sh_socket& self)>;
    using sent_callback = std::function<void(const ip::sh_buffer&, const endpoint& destination, const sh_socket& self)>;
    using any_callback = std::function<void(const boost::system::error_code&, const ip::sh_buffer&,
                                            const endpoint& destination, const sh_socket& self)>;

    virtual ~socket() = default;
    // Leaves the group and closes every OS socket.
    virtual void close() = 0;
    virtual void set_ttl(unsigned ttl) = 0;
    // Raises std::out_of_range above 255.
    virtual void set_multicast_ttl(unsigned ttl) = 0;
    // Raise network_exception.
    virtual void bind(const endpoint& local) = 0;
    virtual void connect(const endpoint& remote) = 0;
    // Never throw for network errors (they reach the completion); raise
    // BUG_exception without a primary socket.
    virtual void send(const ip::sh_buffer& buffer) = 0;
    virtual void send(const ip::sh_buffer& buffer, const endpoint& destination) = 0;
    virtual void send(const ip::sh_buffer& buffer, const sent_callback& callback) = 0;
    virtual void send(const ip::sh_buffer& buffer, const endpoint& destination, const sent_callback& callback) = 0;
    virtual void send(const ip::sh_buffer& buffer, const endpoint& destination, const any_callback& callback) = 0;
    virtual uint64_t bytes_received() const = 0;
    virtual uint64_t bytes_sent() const = 0;
    virtual const std::string& name() const = 0;
    virtual const endpoint& remote_endpoint() const = 0;
};

class socket::input final : public ip::buffer<stat::input, socket::input> {
public:
    explicit input(uint16_t size) : buffer(size_t(size)) {}
};
class socket::output final : public ip::buffer<stat::output, socket::output> {
public:
    using buffer::buffer;
};
class socket::update final : public ip::buffer<stat::update, socket::update> {
public:
    using buffer::buffer;
};
class socket::discovery final : public ip::buffer<stat::discovery, socket::discovery> {
public:
    using buffer::buffer;
};
class socket::snmp final : public ip::buffer<stat::snmp, socket::snmp> {
public:
    explicit snmp(ip::sh_vbuffer&& bytes) : buffer(std::move(bytes)) {}
};

// Servers bind with address reuse. With a specified group the object joins it
// on every usable interface (or on those of the local address) and fails when
// no join succeeds.
sh_socket make_server(const boost::asio::executor& executor, const endpoint& remote, const endpoint& local,
                      const socket::receive_callback& callback, runtime::logging::subsystem_t subsystem);
sh_socket make_server(const boost::asio::executor& executor, const std::string& group_host,
                      const std::string& interface_host, const std::string& port,
                      const socket::receive_callback& callback, runtime::logging::subsystem_t subsystem);
sh_socket make_server(const boost::asio::executor& executor, const endpoint& local,
                      const socket::receive_callback& callback, runtime::logging::subsystem_t subsystem,
                      bool broadcast_binding);
// `protocol`: udp::v4() or udp::v6(); bound at creation to an ephemeral port
// when asked, else at the first send or bind().
sh_socket make_client(const boost::asio::executor& executor, const boost::asio::ip::udp& protocol,
                      const socket::receive_callback& callback, runtime::logging::subsystem_t subsystem,
                      bool broadcast, bool bind_at_creation);

// Number of OS sockets and of successful joins (0 for other kinds).
size_t os_socket_count(const sh_socket& socket);
size_t membership_count(const sh_socket& socket);

// "socket: input" ... "socket: discovery" with the size of their buffer objects.
void socket_statistics(const std::function<void(const char*, uint64_t)>& callback);

}  // namespace network::udp
