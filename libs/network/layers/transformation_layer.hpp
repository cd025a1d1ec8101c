#pragma once
// network::transformation_layer: the top layer of a connection stack, under
// the text protocol. It owns the layer below (the discovery layer) and the
// two filter chains, cuts outgoing data into batches of the settings' block
// size with at most one batch in flight, runs the completions of sent
// requests, and counts the bytes before and after the filters.
//
// Owned by its user through the shared pointer of create; every handler it
// hands out holds it weakly. Events from below and the continuations run on
// its strand; the send operations on the caller's thread (here the one
// io_context thread). Data received on the strand goes up within the handler
// that brought it, unless an event of the layer is still posted there.
//
//   network::layer_settings_t settings(1024);
//   settings.block_size = 8192;
//   auto layer = network::transformation_layer::create(io.get_executor(), settings);
//   layer->set_events(protocol);
//   layer->connect("tcp/10.0.0.1:2193");

#include <boost/asio/executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "network/layers/discovery_layer_iface.hpp"
#include "network/layers/filters.hpp"
#include "network/layers/layer_settings.hpp"
#include "network/layers/layer_switches.hpp"
#include "network/layers/transformation_iface.hpp"
#include "network/queue/request_queue.hpp"
#include "network/timers/strand.hpp"
#include "runtime/threads/syncers.hpp"

namespace network {

class transformation_layer final : public transformation_iface,
                                   public discovery_layer_events,
                                   public std::enable_shared_from_this<transformation_layer> {
public:
    using sh_outcoming_filter = std::shared_ptr<outcoming_filter>;
    using sh_incoming_filter = std::shared_ptr<incoming_filter>;
    // Makes the layer below on the executor it is given.
    using lower_factory_t = std::function<sh_discovery_layer(boost::asio::executor&&, const layer_settings_t&)>;

    // One send group: a queue and whether it ends its batch, either because
    // TLS starts on the socket once it is written (handshake) or because a
    // filter joins the outgoing chain then (adds_filter).
    struct req_wrapper_t {
        request_queue queue;
        bool handshake = false;
        bool adds_filter = false;
    };
    using sh_req_t = std::shared_ptr<req_wrapper_t>;

    // What the data waiting to be sent may hold in memory: a peer that never
    // reads must not make answers pile up. Beyond it the connection is closed.
    static constexpr uint64_t max_pending_bytes = uint64_t(64) << 20;

    // Over a discovery layer (which makes the transport layer).
    static std::shared_ptr<transformation_layer> create(const boost::asio::executor& executor,
                                                        const layer_settings_t& settings);
    static std::shared_ptr<transformation_layer> create(const boost::asio::executor& executor,
                                                        const layer_settings_t& settings,
                                                        const lower_factory_t& make_lower);
    ~transformation_layer() override;
    transformation_layer(const transformation_layer&) = delete;
    transformation_layer& operator=(const transformation_layer&) = delete;

    // ---- controls of the text protocol ----
    void set_events(const std::shared_ptr<transformation_layer_events>& events) override;
    void async_send(request_queue&& data) override;
    void async_send_and_handshake(request_queue&& data) override;
    // The filter applies to every byte queued after `data`: the group ends
    // its batch and the filter joins the chain once it has been written,
    // before the next batch is gathered. When `data` is dropped unsent, the
    // filter is not added.
    void async_send_add_filter(request_queue&& data, const sh_outcoming_filter& filter) override;
    void add_outcoming_filter(const sh_outcoming_filter& filter) override;
    void add_incoming_filter(const sh_incoming_filter& filter) override;
    // Remove the last filter of a chain; an empty chain stays as it is.
    void remove_outcoming_filter() override;
    void remove_incoming_filter() override;
    void remove_all_filters() override;
    void connect(const std::string& specification) override;
    // Takes over an accepted socket; raises no on_connected.
    void attach(const stream_socket_ptrs_variant& native);
    void set_explorer_settings(const discovery::explorer_settings& settings);
    void disconnect() override;
    void reconnect(bool wrap) override;
    // Ends the pending data first.
    void reconnect_next(bool wrap) override;
    void statistics(uint64_t& wire_in, uint64_t& wire_out, uint64_t& data_in, uint64_t& data_out) const override;
    void set_idle_timeout(int64_t ticks) override;
    void restart_idle_timer() override;
    void set_context(const std::shared_ptr<tls::context>& context) override;
    void set_socket_callback(std::function<void()> callback) override;
    void set_transport_settings(const layer_settings_t& settings) override;
    std::string name() const override;
    // The executor the layer was made on.
    boost::asio::executor executor() const override;
    runtime::timestamp_t connect_time() const override;
    std::string connection_address_text(const std::list<utils::interface_t>& interfaces) const override;

    // ---- further operations ----
    // Drops the pending data and the batch being assembled (their callbacks
    // run with false) and what was received but not yet delivered.
    void cleanup();
    std::string remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const;
    std::string interface_name(int form) const;
    void transport_statistics(transport_stats_t& out) const;
    sh_strand strand() const { return strand_; }

    // ---- events from below ----
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(request_queue&& data) override;
    void on_acknowledge() override;

private:
    using outcoming_chain_t = std::vector<sh_outcoming_filter>;
    using incoming_chain_t = std::vector<sh_incoming_filter>;

    transformation_layer(const boost::asio::executor& executor, const layer_settings_t& settings,
                         const lower_factory_t& make_lower);

    void send_group(sh_req_t group);
    void process_more_requests(sh_req_t group);
    // The next block of pending data (under the send lock); null when none.
    sh_req_t next_block();
    void send_completion_handler();
    void send_completion1_handler();
    void deliver_requests();
    void on_disconnected_impl(const std::string& reason);
    void log_statistics();
    void fail_send();
    template <class F>
    void post(F&& f);

    std::shared_ptr<outcoming_chain_t> outgoing_chain_;
    std::shared_ptr<incoming_chain_t> incoming_chain_;
    layer_settings_t settings_;
    // Bytes of the request being cut into blocks (sliced_) already cut off.
    size_t head_offset_ = 0;
    std::list<sh_req_t> pending_;
    // The bytes of pending_ and sliced_ not yet taken into a batch.
    uint64_t pending_bytes_ = 0;
    // The first request of the first pending group while it is cut into
    // blocks; every slice holds it.
    std::shared_ptr<request_queue> sliced_;
    request_queue completions_;
    request_queue outgoing_;
    uint64_t batch_bytes_ = 0;
    bool sending_ = false;
    request_queue incoming_;
    std::string disconnect_reason_;
    std::atomic<bool> disconnected_{false};
    mutable runtime::syncers::spinlock send_lock_;
    mutable runtime::syncers::spinlock receive_lock_;
    boost::asio::executor executor_;
    sh_discovery_layer lower_;
    sh_strand strand_;
    std::weak_ptr<transformation_layer_events> events_;
    std::atomic<uint64_t> wire_in_{0}, wire_out_{0}, data_in_{0}, data_out_{0};
    std::function<void()> send_completion_;
    std::function<void()> send_completion1_;
    std::function<void()> deliver_;
    // Handlers posted to the strand and not yet run; received data is
    // delivered in place only while there are none.
    std::atomic<unsigned> posted_{0};
    bool delivering_ = false;  // inside an in-place delivery (strand only)
};

}  // namespace network
