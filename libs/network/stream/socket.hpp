#pragma once
// Stream connections as the rest of the library sees them: a data socket (a
// connected or connecting byte stream with a send queue, handlers, a bounded
// flush and TLS) and a listen socket (accepts connections and hands each one
// out as a data socket). Both are made by the factory (factory.hpp).
//
// One interface holds every operation; callers name the operation, never a
// position. Handlers run on the socket's strand (the io thread); setters,
// texts, counters and flags may be used from any thread.
//
// A send is "taken" when the socket has queued it: the sent handler reports
// bytes the system accepted, and set_on_acknowledge's callback runs each time
// the socket has acknowledged written bytes of its queue. Neither says that the
// peer has read anything.

#include <boost/asio/executor.hpp>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "network/ip/interfaces.hpp"
#include "network/stream/buffers.hpp"

typedef struct ssl_st SSL;

namespace network::tls {
class context;
}

namespace network {

// A copy of a peer's system socket address (IPv4 or IPv6 with the port in
// network byte order, or a unix-domain path).
struct sockaddr_t {
    sockaddr_storage address{};
    socklen_t length = 0;
};

}  // namespace network

namespace network::stream {

class data_socket;
using sh_data_socket = std::shared_ptr<data_socket>;

using on_connected_t = std::function<bool(const sh_data_socket&)>;
using on_recv_t = std::function<bool(const shared_data&)>;
using on_sent_t = std::function<bool(unsigned int size)>;
using on_disconnected_t = std::function<void(const std::string&)>;

// The sent handler's size when a send failed: a flag, never a byte count.
inline constexpr unsigned int send_failed_size = 0xFFFFFFFFu;

class data_socket {
public:
    virtual ~data_socket();

    // Queues one buffer; dropped silently once the socket is closed or failed.
    virtual void send(const shared_data& data) = 0;
    // Waits (at most `timeout` ticks) until everything queued before the call
    // has been written. Refused on the socket's io thread.
    virtual bool flush(const int64_t& timeout) = 0;
    // Shuts both directions down once.
    virtual void shutdown() = 0;
    virtual void close() = 0;
    // Queues `data` in plain, then switches the connection to TLS.
    virtual void ssl_handshake(const shared_data& data) = 0;
    // The executor the socket's strand runs on.
    virtual boost::asio::executor io_context() const = 0;
    virtual void set_tls_context(const std::shared_ptr<tls::context>& context) = 0;
    virtual void set_linger(bool on, int seconds) = 0;
    virtual void set_option(int value) = 0;
    virtual void set_ttl(int hops) = 0;
    virtual void set_no_delay(bool on) = 0;
    virtual void set_on_sent(on_sent_t handler) = 0;
    // The received data is the receiver's for as long as it holds it (or a
    // block of it) by shared pointer; once nothing does, the socket may read
    // into it again.
    virtual void set_on_recv(on_recv_t handler) = 0;
    virtual void set_on_connected(on_connected_t handler) = 0;
    virtual void set_on_disconnected(on_disconnected_t handler) = 0;
    // Called with the socket's new name once a late switch to TLS is done.
    virtual void set_on_secured(std::function<void(const std::string&)> handler) = 0;
    // Called when the peer's certificate was rejected, before the disconnect.
    virtual void set_on_invalid_certificate(std::function<void()> handler) = 0;
    virtual void set_on_acknowledge(std::function<void()> handler) = 0;
    // established false: a TLS context is set; true: TLS is in force.
    virtual bool has_tls(bool established) const = 0;
    virtual SSL* tls_handle() const = 0;
    virtual std::string tls_description() const = 0;
    virtual std::string local_address_text(bool with_port) const = 0;
    virtual std::string remote_address_text(bool with_port) const = 0;
    virtual std::string remote_endpoint_text(bool with_scheme, bool with_port, bool) const = 0;
    virtual std::string interface_name(int) const = 0;
    // The connection's own address as the protocol reports it: for TCP the
    // local endpoint without scheme or names, with the port
    // ("10.0.0.5:51234"); empty for other sockets or when it cannot be read.
    // The host's interfaces are handed in for sockets that need them.
    virtual std::string connection_address_text(const std::list<network::utils::interface_t>& interfaces) const = 0;
    virtual std::string name() const = 0;
    // Why the connection ended; empty while no reason was set.
    virtual std::string close_reason() const = 0;
    virtual uint64_t bytes_received() const = 0;
    virtual uint64_t bytes_sent() const = 0;
    virtual std::shared_ptr<sockaddr_t> remote_sockaddr() const = 0;
    virtual bool is_opened() const = 0;
};

class listen_socket {
public:
    virtual ~listen_socket();
    virtual void set_tls_context(const std::shared_ptr<tls::context>& context) = 0;
    virtual std::string address_text() const = 0;
    virtual std::string endpoint_text() const = 0;
    virtual void set_name_form(bool address_form) = 0;
    virtual std::string name() const = 0;
    virtual void close() = 0;
};
using sh_listen_socket = std::shared_ptr<listen_socket>;

}  // namespace network::stream

namespace network::utils {

// Shared "closed" flag of a socket; true once the last locker is gone.
struct close_guard_t {
    std::atomic<bool> closed{false};
};
using sh_close_guard_t = std::shared_ptr<close_guard_t>;

// Held by every pending operation of a socket, so that the system socket is
// closed only after the last of them has completed.
struct close_locker_t {
    sh_close_guard_t guard;
};
using sh_close_locker_t = std::shared_ptr<close_locker_t>;

sh_close_guard_t make_close_guard();
sh_close_locker_t make_close_locker(const sh_close_guard_t& guard);

}  // namespace network::utils
