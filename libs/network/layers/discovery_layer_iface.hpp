#pragma once
// What the transformation layer uses of the layer below it: the events the
// lower layers raise upward and the operations of the discovery layer (its
// own and the transport operations it passes down unchanged). The discovery
// layer implements it; tests put a fake in its place.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "network/discovery/explorer.hpp"
#include "network/ip/interfaces.hpp"
#include "network/layers/layer_settings.hpp"
#include "network/queue/request_queue.hpp"
#include "network/spec/endpoint_text.hpp"
#include "network/timers/strand.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/time/timestamp.hpp"

namespace network {

// Raised by the transport layer on the layer directly above it.
class transport_layer_events {
public:
    virtual ~transport_layer_events() = default;
    // The outcome of a connection attempt: true with an empty reason once
    // established, false with the reason when it failed.
    virtual void on_connected(bool ok, const std::string& reason) = 0;
    // An established connection ended.
    virtual void on_disconnected(const std::string& reason) = 0;
    // Received bytes, one request per received block.
    virtual void on_recv(request_queue&& data) = 0;
    virtual void on_acknowledge() = 0;
};

// The events of the discovery layer: those of the transport, passed up.
class discovery_layer_events : public transport_layer_events {};

// The transport's counters, summed over all its connections.
struct transport_stats_t {
    uint32_t receive_count = 0;
    uint32_t sent_block_count = 0;
    uint64_t bytes_received = 0;
    uint64_t bytes_sent = 0;
};

class discovery_layer_iface {
public:
    virtual ~discovery_layer_iface() = default;

    // Keeps a weak reference; events go nowhere while it is unset or gone.
    virtual void set_events(const std::shared_ptr<discovery_layer_events>& events) = 0;
    // Starts an attempt by a connection setting (server specifications
    // separated by blanks); its outcome arrives as one on_connected.
    virtual void connect(const runtime::lstr_t& setting) = 0;
    // Adopts an accepted socket; raises no on_connected.
    virtual void attach(const stream_socket_ptrs_variant& native) = 0;
    // Replaces the settings template of later server searches.
    virtual void set_settings(const discovery::explorer_settings& settings) = 0;
    // A new attempt from the current endpoint, or from the one after it.
    virtual void reconnect(bool wrap) = 0;
    virtual void reconnect_next(bool wrap) = 0;
    virtual void disconnect() = 0;

    // `completion` runs once the whole queue has been written; without a
    // connection the queue is dropped and it never runs.
    virtual void async_send(request_queue&& data, std::function<void()> completion) = 0;
    // The same, then TLS starts on the socket.
    virtual void async_send_and_handshake(request_queue&& data, std::function<void()> completion) = 0;

    virtual void set_context(const std::shared_ptr<tls::context>& context) = 0;
    virtual void set_socket_callback(std::function<void()> callback) = 0;
    // The record's search settings serve the searches that follow; the
    // record goes on to the transport.
    virtual void set_transport_settings(const layer_settings_t& settings) = 0;
    virtual std::string name() const = 0;
    virtual std::string remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const = 0;
    virtual std::string interface_name(int form) const = 0;
    // The socket's text for the connection's own address; empty without one.
    virtual std::string connection_address_text(const std::list<utils::interface_t>& interfaces) const = 0;
    // The transport's strand: its events arrive on it.
    virtual sh_strand strand() const = 0;
    virtual void post_set_idle_timeout(const runtime::timestamp_t& interval) = 0;
    virtual void post_restart_idle_timer() = 0;
    virtual void statistics(transport_stats_t& out) const = 0;
    // When the current or last connection was established; 0 when never.
    virtual runtime::timestamp_t connect_time() const = 0;
};

using sh_discovery_layer = std::shared_ptr<discovery_layer_iface>;

}  // namespace network
