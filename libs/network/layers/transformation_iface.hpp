#pragma once
// The top of a connection stack as the text protocol sees it: the events it
// raises upward and the controls it offers. The transformation layer
// implements the controls; tests use a double that records what is sent and
// injects what is received.

#include <boost/asio/executor.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "network/ip/interfaces.hpp"
#include "network/layers/filters.hpp"
#include "network/layers/layer_settings.hpp"
#include "network/queue/request_queue.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::tls {
class context;
}

namespace network {

// Raised on the layer above, on the connection's executor.
class transformation_layer_events {
public:
    virtual ~transformation_layer_events() = default;
    virtual void on_connected(bool ok, const std::string& reason) = 0;
    virtual void on_disconnected(const std::string& reason) = 0;
    // Data after the incoming chain; the receiver takes what it consumes.
    virtual void on_recv(request_queue& data) = 0;
    virtual void on_acknowledge() = 0;
    // An incoming filter rejected the data.
    virtual void on_filter_error(const char* text) = 0;
    virtual void on_recv_stat(uint32_t wire_bytes, uint32_t data_bytes) = 0;
    virtual void on_send_stat(uint32_t data_bytes, uint32_t wire_bytes) = 0;
};

class transformation_iface {
public:
    virtual ~transformation_iface() = default;

    // Keeps a weak reference; events raised while none is set are dropped.
    virtual void set_events(const std::shared_ptr<transformation_layer_events>& events) = 0;

    virtual void async_send(request_queue&& data) = 0;
    // Starts TLS on the socket once this data has been written.
    virtual void async_send_and_handshake(request_queue&& data) = 0;
    // Appends `filter` to the outgoing chain for every byte queued after `data`.
    virtual void async_send_add_filter(request_queue&& data, const std::shared_ptr<outcoming_filter>& filter) = 0;

    virtual void add_outcoming_filter(const std::shared_ptr<outcoming_filter>& filter) = 0;
    virtual void add_incoming_filter(const std::shared_ptr<incoming_filter>& filter) = 0;
    virtual void remove_outcoming_filter() = 0;
    virtual void remove_incoming_filter() = 0;
    virtual void remove_all_filters() = 0;

    virtual void connect(const std::string& specification) = 0;
    virtual void disconnect() = 0;
    virtual void reconnect(bool flag) = 0;
    virtual void reconnect_next(bool flag) = 0;

    // Bytes received before and sent after the filters, received after and
    // sent before them.
    virtual void statistics(uint64_t& wire_in, uint64_t& wire_out, uint64_t& data_in, uint64_t& data_out) const = 0;
    // Ticks of 10 ns.
    virtual void set_idle_timeout(int64_t ticks) = 0;
    virtual void restart_idle_timer() = 0;
    virtual void set_context(const std::shared_ptr<tls::context>& context) = 0;
    // Called by the transport on an invalid server certificate.
    virtual void set_socket_callback(std::function<void()> callback) = 0;
    // A settings record for the layers below (the searches and the transport).
    virtual void set_transport_settings(const layer_settings_t& settings) = 0;

    virtual std::string name() const = 0;
    virtual boost::asio::executor executor() const = 0;
    // When the transport connected; 0 when never.
    virtual runtime::timestamp_t connect_time() const = 0;
    // The text the socket gives for the connection's own address, handed the
    // host's interfaces (a TCP socket: its local endpoint, "10.0.0.5:51234");
    // empty without a connection.
    virtual std::string connection_address_text(const std::list<utils::interface_t>& interfaces) const = 0;
};

}  // namespace network
