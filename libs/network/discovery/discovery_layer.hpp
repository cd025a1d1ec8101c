#pragma once
// network::discovery_layer: the middle layer of a connection stack. It owns
// the transport layer and connects it by a connection setting: server
// specifications separated by blanks, each optionally preceded by a search
// name and "@" ("office@udp/ tcp/10.0.0.1:2193"). Stream endpoints are tried
// one after the other; a datagram endpoint runs a server search and the
// servers found are tried in the order of their answers. One attempt raises
// one on_connected upward: true once an endpoint connected, or false with the
// reasons of every failed item and endpoint joined by "; ". It never retries
// by itself. Every other operation is the transport layer's, unchanged.
//
//   auto discovery = network::discovery_layer::create(io.get_executor(), settings);
//   discovery->set_events(upper);
//   discovery->connect("tcp/10.0.0.1:2193 udp/");
//
// Owned by the transformation layer; search callbacks hold it weakly and run
// on the transport layer's strand. Its mutex is held while it talks to the
// transport and while retry reports a failure, never while other events go up:
// the layer above must not call connect or retry synchronously from its
// on_connected.

#include <boost/asio/executor.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/discovery/explorer.hpp"
#include "network/errors.hpp"
#include "network/layers/discovery_layer_iface.hpp"
#include "network/layers/layer_settings.hpp"
#include "network/layers/transport_layer.hpp"
#include "network/spec/endpoint_text.hpp"
#include "runtime/threads/syncers.hpp"

namespace network {

class discovery_layer final : public discovery_layer_iface,
                              public transport_layer_events,
                              public std::enable_shared_from_this<discovery_layer> {
public:
    static std::shared_ptr<discovery_layer> create(boost::asio::executor&& executor, const layer_settings_t& settings);
    ~discovery_layer() override;
    discovery_layer(const discovery_layer&) = delete;
    discovery_layer& operator=(const discovery_layer&) = delete;

    // The search settings of a settings record (its size field is not one).
    static discovery::explorer_settings explorer_settings_of(const layer_settings_t& settings);

    // ---- own operations ----
    void set_events(const std::shared_ptr<discovery_layer_events>& events) override;
    // Replaces the template of later searches.
    void set_settings(const discovery::explorer_settings& settings) override;
    // Ends what the transport holds (without a report for an abandoned
    // attempt), then starts an attempt; an empty or blank setting means
    // "udp/ udp/[]".
    void connect(const runtime::lstr_t& setting) override;
    // Forgets the endpoints and adopts an accepted socket (no on_connected).
    void attach(const stream_socket_ptrs_variant& native) override;
    // A new attempt from the current endpoint or the one after it, going on
    // down the items; `wrap` lets it start over once at the first item. Does
    // nothing while an attempt or a search is in progress.
    void reconnect(bool wrap) override { retry(false, wrap); }
    void reconnect_next(bool wrap) override { retry(true, wrap); }

    // ---- passed to the transport layer ----
    void disconnect() override;
    void async_send(request_queue&& data, std::function<void()> completion) override;
    void async_send_and_handshake(request_queue&& data, std::function<void()> completion) override;
    void set_context(const std::shared_ptr<tls::context>& context) override;
    void set_socket_callback(std::function<void()> callback) override;
    void set_transport_settings(const layer_settings_t& settings) override;
    std::string name() const override;
    std::string remote_endpoint_text(bool with_scheme, bool numeric, bool with_port) const override;
    std::string interface_name(int form) const override;
    std::string connection_address_text(const std::list<utils::interface_t>& interfaces) const override;
    sh_strand strand() const override;
    void post_set_idle_timeout(const runtime::timestamp_t& interval) override;
    void post_restart_idle_timer() override;
    void statistics(transport_stats_t& out) const override;
    runtime::timestamp_t connect_time() const override;

    // ---- events of the transport layer ----
    void on_connected(bool ok, const std::string& reason) override;
    void on_disconnected(const std::string& reason) override;
    void on_recv(request_queue&& data) override;
    void on_acknowledge() override;

private:
    using endpoints_t = std::list<stream_endpoints_variant>;
    using guard_t = runtime::syncers::mutex::guard_t;

    discovery_layer(boost::asio::executor&& executor, const layer_settings_t& settings);

    // All below run under the lock. Each throws no_usable_endpoints when the
    // attempt has nothing left to try.
    void next_specification(bool wrap);
    // Handles the parsed endpoints of one item; true when it started a search.
    bool handle_endpoints(const std::vector<any_endpoint>& endpoints, const std::string& spec,
                          const discovery::explorer_settings& search_settings);
    void start_search(const discovery::datagram_target& target, const discovery::explorer_settings& search_settings);
    void connect_current(bool wrap);
    void append_error(const runtime::lstr_t& message);
    void clear_endpoints();
    // Clears the attempt and hands out the failure text, emptying it.
    std::string end_attempt();

    void retry(bool advance, bool wrap);
    void on_explore(const std::optional<discovery::explorer::record>& record, const boost::system::error_code& error,
                    const std::shared_ptr<discovery::explorer>& search);
    // Raises on_connected(false, text) upward from the transport's strand.
    void post_failure(std::string text);
    std::shared_ptr<discovery_layer_events> events() const { return events_.lock(); }

    boost::asio::executor executor_;
    discovery::explorer_settings settings_;
    sh_transport_layer transport_;
    std::weak_ptr<discovery_layer_events> events_;
    std::string errors_;
    runtime::syncers::mutex lock_{true};
    endpoints_t endpoints_;
    endpoints_t::iterator current_ = endpoints_.end();
    std::shared_ptr<discovery::explorer> search_;
    std::vector<std::string> specifications_;
    size_t next_specification_ = 0;
    bool connecting_ = false;
    // disconnect was called while connecting: the outcome ends the attempt.
    bool stopping_ = false;
};

using sh_discovery_layer_impl = std::shared_ptr<discovery_layer>;

}  // namespace network
