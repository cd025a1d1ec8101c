#pragma once
// The connector: the agent's one link to its management server. It owns the
// server client for its whole life, starts connections from the first
// configuration pass, the daemon's connect order and its reconnection timer,
// decides after each result or loss when to try again, forwards the server's
// events to the services that act on them and carries their reports to the
// server.
//
// Made by `create` and owned by the service owner through a shared pointer;
// io thread only. Posted work and timer waits hold weak references.

#include "agent/cache/connection_settings.hpp"
#include "agent/base/utils.hpp"
#include "network/timers/steady.hpp"
#include "proto/a2s/async_cmd.hpp"
#include "proto/a2s/client.hpp"
#include "proto/a2s/connection_status.hpp"
#include "proto/a2s/status_commands.hpp"
#include "proto/a2s/periodic.hpp"
#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "schemas/qeagent_appinfo.pb.h"
#include "schemas/qeconnection.pb.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class qe_inventory_t;

namespace network {
class transformation_layer;
}
namespace qe::update {
class downloader_t;
}

// The server's traits as far as the agent depends on them: whether the
// server merges the unix applications (protocol 3.12 or later) and the
// component tables that follow from it. Persisted in the State field
// `server_traits`.
class qe_server_traits_t {
public:
    explicit qe_server_traits_t(qe_inventory_t& owner);

    bool merged_unix_apps() const { return merged_unix_apps_; }
    // Sets the flag and rebuilds the current list; false when it was unchanged.
    bool set_merged_unix_apps(bool merged);
    // Writes the flag into the State and the cache file; a failure is
    // logged, never raised.
    void save();

    const qe::utils::component_codes_t& base_components() const { return *base_; }
    const qe::utils::component_codes_t& current_components() const { return *current_; }

    // The server's code of a component in either list, and back; APP_TALVID
    // depends on the negotiated protocol (and in the base list on the mesh
    // mode) instead of the tables.
    bool base_code(zv::Application app, unsigned& code) const;
    bool current_code(zv::Application app, unsigned& code) const;
    bool base_application(unsigned code, zv::Application& app) const;
    bool current_application(unsigned code, zv::Application& app) const;

private:
    bool protocol_3_62() const;

    qe_inventory_t& owner_;
    bool merged_unix_apps_ = true;
    const qe::utils::component_codes_t* base_;
    const qe::utils::component_codes_t* current_;
};

// Registers the product's directories "etc", "opt" and "var" (after the
// defaults) as the roots of the server's file browsing.
void register_product_roots();

// A reconnection delay in seconds, uniform over [min, max], from one
// process-wide minimal-standard generator seeded once from the random device,
// so that stations restarted together spread over the window.
int random_reconnect_timeout(int min, int max);
// Seeds that generator again (tests compare its sequence).
void seed_reconnect_random(std::uint32_t seed);

class qe_server_connection_t : public std::enable_shared_from_this<qe_server_connection_t> {
public:
    template <class... A>
    using signal_t = boost::signals2::signal<void(A...)>;
    using client_t = network::proto::a2s::client;

    static std::shared_ptr<qe_server_connection_t> create(qe_inventory_t& owner);
    explicit qe_server_connection_t(qe_inventory_t& owner);
    ~qe_server_connection_t();
    qe_server_connection_t(const qe_server_connection_t&) = delete;
    qe_server_connection_t& operator=(const qe_server_connection_t&) = delete;

    // A configuration pass. The first pass's work (report, settings, first
    // connection) runs once per process: the fallback after a failed first
    // pass does not connect again.
    void configure(bool first);
    void connect();
    void on_connect_request(const zv::QEConnection& request);
    // The daemon's disconnect order: the server-bound state is dropped and
    // no reconnection follows until the next connect order or restart.
    void disconnect();
    void reconnect();
    void shutdown(std::function<void()> completion);

    std::string get_server();
    const qe_server_traits_t& get_server_traits() const { return traits_; }
    std::string get_newbie_id() { return settings_.get_newbie_id(); }
    std::string get_station_id() { return settings_.get_station_id(); }
    const std::vector<std::string>& get_user_cert_ids() const { return settings_.get_user_cert_ids(); }
    const std::vector<std::string>& get_server_cert_ids() const { return settings_.get_server_cert_ids(); }
    bool is_connected() const;
    // The current session's server proved its key: its signature matched
    // one of the trusted keys (a TLS channel is checked against the same
    // anchors once it did).
    bool session_authenticated() const;
    std::shared_ptr<client_t> get_a2s_client() const { return client_; }
    qe_connection_settings_t& connection_settings() { return settings_; }

    // The client's results and events.
    void on_connected(network::proto::a2s::connection_errors result, const char* text);
    void on_connection_progress(network::proto::a2s::connection_event event);
    void on_violation(const char* reason);

    // The server's events.
    void on_credentials(const char* identifier, const char* password);
    void on_admin_message(const std::string& text);
    void on_srv_message(const std::string& uuid, const std::string& subject, const std::string& body,
                        network::proto::a2s::alert_type_t type, long long time,
                        const std::map<std::string, std::string>& variables);
    void on_break_scan(int mask);
    void on_scan_request(const std::string& settings);

    // Reports to the server; each queues one agent command on the client.
    void send_command(const network::proto::a2s::sh_async_cmd& command);
    // Where send_command hands its commands instead of the client, when set:
    // a test seam for the services that queue reports.
    std::function<void(const network::proto::a2s::sh_async_cmd&)> command_sink;
    void send_get_config(unsigned component);
    void send_get_rights();
    void send_get_schedule();
    // Nothing is sent for a component without a server code.
    void send_c_start(std::uint32_t pid, zv::Application app, const std::string& a, const std::string& b);
    // Under the server code `component` the caller chose.
    void send_c_start(std::uint32_t pid, zv::Application app, unsigned component, const std::string& a,
                      const std::string& b);
    void send_c_end(std::uint64_t pid);
    void send_station_link(std::string text, bool flag);
    void send_virus_bases(const std::string& text);
    void send_base_status(const std::string& text);
    void send_agent_status(const std::string& text);
    void send_installed(const std::string& text);
    void send_modules(const std::string& text);
    void send_iscan_state(const std::string& a, const std::string& b, const std::string& c);
    void send_iscan_stat(const std::string& a, const std::string& b);
    void send_sysinfo_start(const std::string& id);
    void send_sysinfo_stop(const std::string& id);
    void send_sysinfo_ok(const std::string& id, const std::string& text);
    void send_sysinfo_fail(const std::string& id, const std::string& text);
    void send_sysinfo_progress(const std::string& id, int percent);
    // SIGNCERT with the station's request.
    void send_sign_certificate(const runtime::security::gost_cert_req_t& request);
    // USERLOGON, without a security identifier.
    void send_user_logon(const std::string& user, std::uint32_t pid, runtime::timestamp_t time, std::uint32_t kind,
                         const std::string& host, bool logged_in);
    void send_save_config(unsigned component, network::proto::cfg::config_t&& tree, std::function<void(bool)> done);
    void send_save_configdiff(unsigned component, network::proto::cfg::config_t&& tree,
                              std::function<void(bool)> done);
    // ARQ_UPDATE for `product`; the answer's file pieces go to `downloader`.
    void send_update_download(const std::string& product, std::uint64_t revision, int offer,
                              const std::vector<char>& mask, std::shared_ptr<qe::update::downloader_t> downloader,
                              std::function<void(bool)> done);
    // ANF_STATE (with `anf`) or PRODUCTSTATUS, under the configuration's update platform.
    void send_product_state(const std::vector<network::proto::a2s::commands::product_state_t>& states, bool anf);

    // The reconnection machinery. Nothing is armed while shutting down or
    // after a disconnect order.
    void schedule_reconnect(int seconds);
    void cancel_reconnect_timer();
    void on_reconnect_timer(const boost::system::error_code& error);
    // Ticks until the pending reconnection, 0 when none is pending.
    std::int64_t reconnect_pending_ticks() const;
    bool reconnect_pending() const { return reconnect_armed_; }

    unsigned first_passes() const { return first_passes_; }
    std::size_t running_server_scans() const { return scans_.size(); }

    signal_t<> signal_connected;
    signal_t<> signal_disconnected;
    signal_t<> signal_traits_changed;
    signal_t<const std::string&> signal_station_id;
    signal_t<const rights::rights_t&> signal_rights;
    signal_t<> signal_sysinfo_start;
    signal_t<> signal_sysinfo_stop;
    signal_t<> signal_group_changed;
    signal_t<unsigned, const network::proto::cfg::config_t&> signal_component_config;

private:
    struct server_scan_t {
        std::uint64_t id;
        std::uint64_t task = 0;  // the scanner's handle, 0 until it took the scan
    };

    void subscribe();
    void connect_scan_request();
    void load_server_traits();
    void configure_environment();
    void apply_discovery_params();
    void record_failure(network::proto::a2s::connection_errors result);
    void connect_after_loss();
    // Whether a reconnection wait may be armed.
    bool may_wait() const;
    // A wait drawn from [min, max] seconds (random_reconnect_timeout); the
    // delay drawn is logged only when it is armed.
    void schedule_reconnect(int min, int max);
    // A graceful disconnect (STOP) of the session in progress.
    void close_session();
    // The session is ending: a violation, a close of ours, or a STOP that
    // the client sent (the server's STOP or VIOLATION began it).
    bool session_closing() const;
    // session_authenticated(), else a Warning that `what` was ignored.
    bool updates_authenticated(const char* what) const;
    template <class Handler>
    auto weak_slot(Handler handler);

    qe_inventory_t& owner_;
    qe_connection_settings_t settings_;
    qe_server_traits_t traits_;
    network::timers::sh_steady reconnect_timer_;
    bool reconnect_armed_ = false;
    bool reconnect_requested_ = false;
    // Set by the daemon's disconnect order, cleared by its connect order:
    // no wait is armed in between.
    bool disconnected_by_order_ = false;
    // The transport of the current attempt is connected (from its connected
    // event to its loss), and the session is logged in.
    bool link_up_ = false;
    bool session_up_ = false;
    // From connect() to the attempt's failure or the session's loss.
    bool attempt_live_ = false;
    // From a violation or a graceful disconnect to the loss.
    bool closing_ = false;
    // A connect order waits for the session's loss to connect.
    bool order_waiting_ = false;
    boost::signals2::scoped_connection scan_request_binding_;
    std::shared_ptr<network::transformation_layer> transport_;
    std::shared_ptr<client_t> client_;
    // Set while the environment report is enabled; shared with the client.
    network::proto::a2s::sh_env_storage env_storage_;
    std::vector<boost::signals2::scoped_connection> bindings_;
    bool shutting_down_ = false;
    std::string last_station_id_;
    std::function<void()> shutdown_completion_;
    std::list<server_scan_t> scans_;
    std::uint64_t last_scan_id_ = 0;
    unsigned first_passes_ = 0;
};
