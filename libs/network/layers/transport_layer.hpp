#pragma once
// network::transport_layer: the lowest layer of a connection stack. It holds
// at most one data socket at a time (made from an endpoint, or adopted from an
// accepted socket), turns the socket's callbacks into the events of
// transport_layer_events for the layer above, drops a connection on which
// nothing was received for the idle timeout, and keeps the connection's name
// and counters over all its sockets.
//
//   auto transport = network::transport_layer::create(io.get_executor(), settings);
//   transport->set_events(discovery);
//   transport->connect(boost::asio::ip::tcp::endpoint(address, 2193));
//
// Every handler it hands to the socket, the timer or the strand holds it
// weakly. Its lock is never held while an event is raised upward, a socket is
// closed or a send is handed to the socket.

#include <boost/asio/executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "network/layers/discovery_layer_iface.hpp"
#include "network/layers/layer_settings.hpp"
#include "network/queue/request_queue.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/start/statics.hpp"
#include "network/stream/socket.hpp"
#include "network/timers/steady.hpp"
#include "network/timers/strand.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/timestamp.hpp"

namespace network {

class transport_layer : public std::enable_shared_from_this<transport_layer> {
public:
    using stats_t = transport_stats_t;
    static constexpr runtime::lstr_t unbound_name = transport_constants::unbound_name;
    // Bounds handed to every socket: a read takes up to one TLS record.
    static constexpr uint32_t max_read_size = 16384;
    static constexpr uint32_t max_send_batch = 8192;

    static std::shared_ptr<transport_layer> create(boost::asio::executor&& executor,
                                                   const layer_settings_t& settings);
    ~transport_layer();
    transport_layer(const transport_layer&) = delete;
    transport_layer& operator=(const transport_layer&) = delete;

    void set_events(const std::shared_ptr<transport_layer_events>& events);

    // Starts an outgoing connection; its outcome arrives as on_connected (or
    // on_connected(false) through a failure). A socket still held is released
    // without an event.
    void connect(const stream_endpoints_variant& endpoint);
    // Takes over a connected socket; raises no on_connected.
    void attach(const stream_socket_ptrs_variant& native);
    // Drops the current socket and reports it once; nothing without a socket.
    void disconnect(const std::string& reason);

    // Without a socket the queue is dropped unsent and `completion` never runs.
    void async_send(request_queue&& data, std::function<void()> completion);
    // Sends `data`, then starts TLS. Refused (SSL_exception) without a TLS
    // context: the connection is never switched to an unchecked one.
    void async_send_and_handshake(request_queue&& data, std::function<void()> completion);

    void set_context(const std::shared_ptr<tls::context>& context);
    // Called when a socket made later rejects the peer's certificate, before
    // its disconnect.
    void set_socket_callback(std::function<void()> callback);
    // Takes the record's idle timeout, and its TLS context and socket
    // callback where it carries them (an empty one keeps what is installed:
    // the layers above set theirs at creation), for the connections that
    // follow; the layer's strand stays, its handlers are bound to it.
    void set_transport_settings(const layer_settings_t& settings);

    std::string name() const;
    std::string remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const;
    std::string interface_name(int form) const;
    // The socket's text for the connection's own address; empty without a
    // socket.
    std::string connection_address_text(const std::list<utils::interface_t>& interfaces) const;
    void unbind();
    void statistics(stats_t& out) const;
    runtime::timestamp_t connect_time() const;
    sh_strand strand() const { return strand_; }

    void set_idle_timeout(const runtime::timestamp_t& interval);
    void restart_idle_timer() { start_idle_timer(); }
    void post_set_idle_timeout(const runtime::timestamp_t& interval);
    void post_restart_idle_timer();

private:
    transport_layer(boost::asio::executor&& executor, const layer_settings_t& settings);

    struct socket_callbacks_t {
        stream::on_connected_t on_connected;
        stream::on_recv_t on_recv;
        stream::on_disconnected_t on_disconnected;
    };
    // Callbacks for a new socket; those of earlier sockets go dead. Under the
    // lock.
    socket_callbacks_t make_callbacks();

    // The socket's callbacks.
    bool on_connected(const stream::sh_data_socket& socket);
    bool on_recv(const stream::shared_data& data);
    void on_disconnected(const std::string& reason);
    void on_timer(const boost::system::error_code& ec, const timers::sh_steady& timer);

    void on_disconnected_int(const std::string& reason);
    // Counts the idle timeout from now and arms the timer for it.
    void start_idle_timer();
    // Arms the timer `ticks` ahead. Under the lock.
    void arm_idle_timer(int64_t ticks);
    // Registers the sent-block and acknowledgement callbacks, and the socket
    // callback as the handler of a rejected peer certificate.
    void register_callbacks(const stream::sh_data_socket& socket);
    stream::sh_data_socket current_socket() const;
    std::string stored_name() const;
    std::shared_ptr<transport_layer_events> events() const { return events_.lock(); }

    boost::asio::executor executor_;
    sh_strand strand_;
    runtime::timestamp_t idle_timeout_;
    std::shared_ptr<tls::context> tls_context_;
    std::function<void()> socket_callback_;
    stream::sh_data_socket socket_;
    mutable runtime::syncers::spinlock lock_;
    timers::sh_steady idle_timer_;
    // A receive only notes its time; the timer, when it fires early, waits
    // again for the rest of the timeout counted from the last receive.
    std::atomic<int64_t> last_receive_ns_{0};
    std::atomic<bool> idle_timer_armed_{false};
    std::weak_ptr<transport_layer_events> events_;
    std::atomic<uint32_t> receive_count_{0};
    std::atomic<uint32_t> sent_block_count_{0};
    std::atomic<uint64_t> bytes_received_{0};
    std::atomic<uint64_t> bytes_sent_{0};
    std::string name_;
    runtime::timestamp_t connect_time_;
    bool connected_ = false;
    std::atomic<uint64_t> generation_{0};
};

using sh_transport_layer = std::shared_ptr<transport_layer>;

}  // namespace network
