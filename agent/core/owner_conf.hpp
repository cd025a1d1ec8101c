#pragma once
// The service owner's side of the enterprise-configuration services and of
// the certificate manager: each link interface those services take, answered
// from the owner's accessors. The owner holds one qe_conf_links_t, built
// before the services it serves; the links hold only the owner, so they may
// be built before the services they reach and are called only once those
// exist.

#include "agent/cache/cert_manager.hpp"
#include "agent/conf/core_link.hpp"
#include "agent/conf/enterprise_config.hpp"
#include "agent/conf/manager.hpp"
#include "agent/conf/mesh_mode.hpp"

class qe_inventory_t;

// The converter's component numbers, by the connector's server traits.
class qe_conf_components_t final : public qe::conf::server_components_t {
public:
    explicit qe_conf_components_t(qe_inventory_t& owner) : owner_(owner) {}
    bool current_application(unsigned code, zv::Application& out) const override;
    bool current_code(zv::Application app, unsigned& out) const override;

private:
    qe_inventory_t& owner_;
};

// The mesh manager's store of its mode and the services it drives.
class qe_mesh_links_t final : public qe::conf::mesh_links_t, public qe::conf::mesh_peers_t {
public:
    explicit qe_mesh_links_t(qe_inventory_t& owner) : owner_(owner) {}

    const zv::QEAgentConfig& settings() const override;
    std::optional<int> stored_mesh_mode() override;
    void store_mesh_mode(int mode) override;
    bool protocol_at_least(unsigned major, unsigned minor) const override;

    bool is_connected() const override;
    void reconnect() override;
    void send_c_start(std::int32_t pid, zv::Application app, unsigned component, const std::string& user,
                      const std::string& extra) override;
    void send_c_end(std::int32_t pid) override;
    void send_station_link(const std::string& engine_id, bool has_engine) override;
    boost::signals2::connection connect_connected(std::function<void()> slot) override;
    boost::signals2::connection connect_app_infos(std::function<void(const app_infos_t&)> slot) override;
    bool force_update(int update_mode) override;
    boost::signals2::connection connect_update_permission(std::function<void()> slot) override;
    void set_mesh_config(bool use_mesh, std::string uplink) override;

private:
    qe_inventory_t& owner_;
};

// The enterprise sections' State, deprecated files, connector and keys.
class qe_enterprise_links_t final : public qe::conf::enterprise_links_t {
public:
    explicit qe_enterprise_links_t(qe_inventory_t& owner) : owner_(owner) {}

    google::protobuf::Message& state() override;
    void write_state() override;
    bool deprecated_exists(const std::string& name) override;
    void read_deprecated(const std::string& name, const std::function<void(const void*, size_t)>& take) override;
    void remove_deprecated(const std::string& name) override;
    void reconnect() override;
    bool session_authenticated() const override;
    boost::signals2::signal<void()>& sig_connected() override;
    void update_ca_file(const std::string& content) override;
    void create_key(bool force) override;

private:
    qe_inventory_t& owner_;
};

// The configuration manager's owner, connector and daemon link.
class qe_manager_links_t final : public qe::conf::manager_links_t {
public:
    explicit qe_manager_links_t(qe_inventory_t& owner) : owner_(owner) {}

    qe::cache::State& state() override;
    void write_state() override;
    bool reconfigure_network(const network::proto::cfg::config_t& section) override;
    bool reconfigure_agent(const network::proto::cfg::config_t& section) override;
    bool reconfigure_unix_agent(const network::proto::cfg::config_t& section) override;
    const zv::QEAgentConfig& settings() const override;
    void remove_deprecated(const std::string& name) override;

    std::string get_server() override;
    void send_get_config(unsigned component) override;
    void send_get_rights() override;
    void send_get_schedule() override;
    void send_save_configdiff(unsigned component, network::proto::cfg::config_t&& config,
                              std::function<void(bool)> done) override;
    connection_t connect_connected(slot_t slot) override;
    connection_t connect_disconnected(slot_t slot) override;
    connection_t connect_traits_changed(slot_t slot) override;
    connection_t connect_station_id(std::function<void(const std::string&)> slot) override;
    connection_t connect_component_config(
        std::function<void(unsigned, const network::proto::cfg::config_t&)> slot) override;
    connection_t connect_rights(std::function<void(const rights::rights_t&)> slot) override;
    connection_t connect_refresh(slot_t slot) override;

    connection_t connect_put_qe_config(std::function<void(const zv::LexMap&)> slot) override;
    void send_qe_config_notification(const zv::LexMap& map) override;
    void send_qe_rights_notification(const zv::Rights& rights) override;
    void send_parse_ini_request(const std::string& ini, ini_callback_t callback) override;

private:
    qe_inventory_t& owner_;
};

// The certificate manager's settings, senders and io_context.
class qe_cert_links_t final : public cert_manager_owner_iface {
public:
    explicit qe_cert_links_t(qe_inventory_t& owner) : owner_(owner) {}

    boost::asio::io_context& get_io_context() override;
    const zv::QEAgentConfig& settings() override;
    void send_get_config(unsigned component) override;
    void send_sign_certificate(const runtime::security::gost_cert_req_t& request) override;
    void send_reload_request() override;

private:
    qe_inventory_t& owner_;
};

struct qe_conf_links_t {
    explicit qe_conf_links_t(qe_inventory_t& owner)
        : components(owner), mesh(owner), enterprise(owner), manager(owner), cert(owner)
    {
    }
    qe_conf_links_t(const qe_conf_links_t&) = delete;
    qe_conf_links_t& operator=(const qe_conf_links_t&) = delete;

    qe_conf_components_t components;
    qe_mesh_links_t mesh;
    qe_enterprise_links_t enterprise;
    qe_manager_links_t manager;
    qe_cert_links_t cert;
};
