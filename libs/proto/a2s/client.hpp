#pragma once
// The agent's application layer on the server connection, the top of the
// stack over the session layer. The agent core makes one per connection
// attempt, subscribes to its signals, connects it, sends its commands through
// it and ends it with smart_disconnect. The client owns the command queue
// through which agent commands go, takes part in shaping as the receiver of
// acknowledged transfers and registers the connection's SFTP views.
//
//   auto c = client::create(transport);
//   c->on_connected.connect([](connection_errors code, const char* text) { ... });
//   c->connect("tcp/server:2193", params);
//   c->send(commands::offline_done("%Z"));
//   c->smart_disconnect();
//
// Everything runs on the connection's executor; signals are raised there,
// synchronously. A slot must not destroy the client except from a posted
// handler.

#include <atomic>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/a2s/async_cmd.hpp"
#include "proto/a2s/command_machine.hpp"
#include "proto/a2s/periodic.hpp"
#include "proto/a2s/server_command_decoders.hpp"
#include "proto/a2s/session_layer.hpp"
#include "proto/a2s/sftp_views.hpp"
#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "proto/shaper/controller.hpp"

namespace network::proto::a2s {

// A received piece to acknowledge: its sequence number and its range text.
class range_metadata_t : public shaper::metadata_t {
public:
    range_metadata_t(uint32_t seq, std::string range) : seq(seq), range(std::move(range)) { name = this->range; }
    bool same_entity(const shaper::metadata_t& other) const override;

    const uint32_t seq;
    const std::string range;
};

// A lane-1 request whose answers carry a file in pieces (the update
// download): each SRS_UPDATE body goes into the writer it gives.
class download_target_t {
public:
    virtual std::shared_ptr<body_writer_iface> piece_writer() = 0;

protected:
    ~download_target_t() = default;
};

namespace detail {
// Receives the session layer's events under names of their own, so that the
// client's signals may carry the events' names.
class session_events_t : public session_layer::events_t {
public:
    void on_disconnected(const std::string& reason) final { session_disconnected(reason); }
    void on_violation(const char* reason) final { session_violation(reason); }
    void on_connected(connection_errors code, const char* text) final { session_connected(code, text); }
    void on_connection_event(connection_event event) final { session_event(event); }
    void on_session_text(const char* text) final { session_text(text); }
    void on_credentials(const char* id, const char* password) final { session_credentials(id, password); }
    void on_identification_reply(const std::string& text) final { session_identification_reply(text); }

protected:
    virtual void session_disconnected(const std::string& reason) = 0;
    virtual void session_violation(const char* reason) = 0;
    virtual void session_connected(connection_errors code, const char* text) = 0;
    virtual void session_event(connection_event event) = 0;
    virtual void session_text(const char* text) = 0;
    virtual void session_credentials(const char* id, const char* password) = 0;
    virtual void session_identification_reply(const std::string& text) = 0;
};
}  // namespace detail

class client : public detail::session_events_t,
               public app_layer_base<client, session_layer>,
               public shaper::if_client_in_t,
               public if_command_client_t {
public:
    template <class... A>
    using signal_t = boost::signals2::signal<void(A...)>;

    // `lower`: the transport of the connection.
    static std::shared_ptr<client> create(std::shared_ptr<network::transformation_iface> lower);
    ~client() override;
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    signal_t<connection_errors, const char*> on_connected;  // code none: connected
    signal_t<> on_before_disconnect;
    signal_t<> on_disconnected;
    signal_t<const char*> on_session_text;
    signal_t<const char*, const char*> on_credentials;
    signal_t<const std::string&> on_identification_reply;
    signal_t<connection_event> on_connection_event;
    signal_t<const char*> on_violation;

    // Raised by the server commands' handlers, in the order the agent core
    // subscribes to them.
    signal_t<long long> on_time_offset;
    signal_t<long long, bool> on_time_sync;
    signal_t<const std::string&> on_admin_message;
    // (sequence reference, component, configuration)
    signal_t<unsigned, unsigned, const cfg::config_t&> on_config;
    signal_t<unsigned, unsigned, const cfg::config_t&> on_peruser_config;
    signal_t<unsigned, unsigned, const cfg::config_t&> on_profile_config;
    signal_t<std::vector<std::string>&> on_install_list;
    signal_t<const rights::rights_t&> on_rights;
    // (user, password)
    signal_t<const std::string&, const std::string&> on_proxy_login;
    signal_t<const std::string&> on_schedule;
    signal_t<const std::string&> on_execute_job;
    signal_t<const std::string&> on_scan;
    signal_t<const std::string&> on_qeskan;
    signal_t<const std::string&> on_unixqeskan;
    signal_t<const std::string&> on_macqeskan;
    signal_t<child_type_t> on_break_scan;
    signal_t<const std::string&> on_uninstall;
    signal_t<> on_primary_group_changed;
    signal_t<update_mode_t> on_force_update;
    signal_t<const std::string&, int> on_reboot_system;
    // (name, number, value, files, products description)
    signal_t<const std::string&, unsigned long long, int, std::vector<file_state_t>&, const std::string&> on_snf_update;
    signal_t<const std::vector<std::string>&> on_snf_update_list;
    signal_t<const std::string&> on_products_meta;
    signal_t<const std::string&, const std::string&> on_snf_error;
    signal_t<unsigned, cmp_control_t> on_component_control;

    // Called by the handlers when set.
    using quarantine_handler_t = std::function<void(const std::string&, const std::string&, unsigned long long)>;
    quarantine_handler_t qclean_handler;
    std::function<void(const std::string&, const std::string&, const std::string&)> qrestore_handler;
    quarantine_handler_t qrescan_handler;
    quarantine_handler_t qsendfile_handler;
    std::function<void(const std::string&, const std::string&)> qchangeack_handler;
    std::function<void()> qsyncreq_handler;
    // (bandwidth group, full access)
    std::function<void(const std::string&, bool)> rate_group_handler;
    std::function<void()> netinst_id_resync_handler;
    std::function<void(const std::string&, const std::string&, const std::string&, alert_type_t, long long,
                       const std::map<std::string, std::string>&)>
        message_handler;
    std::function<void()> resetpwd_handler;
    // (0 generate or 1 forget, name, generation arguments)
    std::function<void(int, const std::string&, const cfg::appcontrol_args_t&)> appcontrol_handler;
    std::function<void(const peruser_groups_t&)> peruser_config_list_handler;
    // (component, name)
    std::function<void(unsigned, const std::string&)> peruser_config_changed_handler;
    std::function<void(unsigned, const std::string&)> profile_config_changed_handler;
    std::function<void(const std::vector<sh_certificate_t>&)> signed_cert_handler;
    std::function<void()> sysinfo_start_handler;
    std::function<void()> sysinfo_stop_handler;

    // Withholds the full SFTP views (set by the server's rate group) and
    // makes the handlers of job, reboot, password and report orders ignore them.
    bool restricted = false;

    void connect(const std::string& target, const connection_params_t& params);
    // Queues an agent command. One the server cannot take, or refuses by a
    // capability word, is not sent and completes as succeeded.
    void send(const sh_async_cmd& command);
    // Sends a finished command outside the queue; 0 when not sent.
    uint32_t send_raw(network::request_queue&& request);
    // Measures the clock offset to the server (from 2.7): three GETTIME
    // round trips, then on_time_sync (and on_time_offset when it applies).
    void request_time_sync();
    // Raises on_before_disconnect from a posted handler, then disconnects
    // gracefully (STOP).
    void smart_disconnect();

    bool is_ready() override;
    std::string name() override;
    void send_ack_range(const shaper::sh_metadata_t& metadata) override;

    bool server_version_at_least(unsigned major, unsigned minor) const;
    unsigned protocol_major() const { return session_->protocol_major(); }
    unsigned protocol_minor() const { return session_->protocol_minor(); }
    void restart_idle_timer() { session_->restart_idle_timer(); }
    // A settings record for the transport, called before `connect`.
    void set_transport_params(const network::layer_settings_t& settings)
    {
        session_->set_transport_settings(settings);
    }
    void set_body_writer(std::shared_ptr<body_writer_iface> writer) { session_->set_body_writer(std::move(writer)); }
    void inject_cmd(const std::string& text) { session_->inject_cmd(text); }
    // The server's answer to the environment report.
    void on_flatenvrc(const std::vector<std::string>& params);

    // The periodic senders (in periodic_senders.hpp). The storage keeps the
    // acknowledged environment hashes; `period` in ticks, 0 switches a
    // sender off. The file-system sender needs no storage.
    class env_worker;
    class wifi_worker;
    class filesystem_worker;
    void set_env_storage(sh_env_storage storage, int64_t period);
    void set_wifi_storage(sh_wifi_storage storage, int64_t period);
    void set_filesystem_storage(int64_t period);
    const std::shared_ptr<env_worker>& environment_sender() const { return env_worker_; }
    const std::shared_ptr<filesystem_worker>& filesystem_sender() const { return filesystem_worker_; }
    const std::shared_ptr<wifi_worker>& wifi_sender() const { return wifi_worker_; }

    // Announces the SFTP views (from 3.11): the application-control view,
    // and the system information and host file systems unless restricted,
    // refused with "NOSFTP" or remote browsing is off.
    void send_sftpvfslist();
    // The application-control view, made on first use.
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> appctldb();
    // Reach the view only while the views are registered.
    void add_hash_db(const sftp::vfs::appctldb_vfs_t::hash_db_t& db);
    void remove_hash_db(const std::string& name);
    sftp::vfs_registry_t* sftp_registry() const { return sftp_.get(); }

    session_layer& session() const { return *session_; }
    machine_t& machine() { return machine_; }
    const std::shared_ptr<shaper::controller>& shaper() const { return shaper_; }
    boost::asio::executor executor() const;

    // The command machine's view of the client.
    uint32_t proto_major() const override { return protocol_major(); }
    uint32_t proto_minor() const override { return protocol_minor(); }
    void send_command(network::request_queue&& command) override { send_raw(std::move(command)); }
    void start_idle_timer() override { restart_idle_timer(); }

private:
    client(std::shared_ptr<session_layer> session, std::shared_ptr<shaper::controller> shaper);

    void session_disconnected(const std::string& reason) override;
    void session_violation(const char* reason) override;
    void session_connected(connection_errors code, const char* text) override;
    void session_event(connection_event event) override;
    void session_text(const char* text) override;
    void session_credentials(const char* id, const char* password) override;
    void session_identification_reply(const std::string& text) override;

    std::shared_ptr<session_layer> session_;
    std::shared_ptr<shaper::controller> shaper_;
    machine_t machine_;
    std::unique_ptr<sftp::vfs_registry_t> sftp_;
    std::shared_ptr<sftp::vfs::appctldb_vfs_t> appctldb_;  // atomic access only
    std::shared_ptr<env_worker> env_worker_;
    std::shared_ptr<wifi_worker> wifi_worker_;
    std::shared_ptr<filesystem_worker> filesystem_worker_;
    const bool ack_range_seq_;
};

}  // namespace network::proto::a2s
