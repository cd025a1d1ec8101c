#pragma once
// The service owner's side of the enterprise-configuration services: the
// root link they take, and each further link implemented by a member object
// of its own over the owner's accessors. The owner holds one owner_conf_t,
// built before the services it serves; the links hold only the owner, so
// they may be built before the services they reach and are called only once
// those exist. io thread only.

#include "agent/conf/conf_links.hpp"

class qe_inventory_t;

// Each further interface is implemented by an object of its own, derived from
// that interface alone (see owner_update.hpp for why).
class owner_conf_t final : public qe::conf::owner_link_t {
public:
    explicit owner_conf_t(qe_inventory_t& owner)
        : traits_(owner), mesh_owner_(owner), peers_(owner), mesh_(owner), enterprise_(owner), manager_(owner)
    {
    }
    owner_conf_t(const owner_conf_t&) = delete;
    owner_conf_t& operator=(const owner_conf_t&) = delete;

    qe::conf::server_traits_link_t& get_server_traits() override { return traits_; }
    qe::conf::mesh_owner_link_t& get_mesh_owner() override { return mesh_owner_; }
    qe::conf::mesh_peers_link_t& get_mesh_peers() override { return peers_; }
    qe::conf::mesh_link_t& get_mesh_manager() override { return mesh_; }
    qe::conf::enterprise_owner_link_t& get_enterprise_owner() override { return enterprise_; }
    qe::conf::manager_owner_link_t& get_manager_owner() override { return manager_; }

private:
    // The converter's component numbers, by the connector's server traits.
    class traits_t final : public qe::conf::server_traits_link_t {
    public:
        explicit traits_t(qe_inventory_t& owner) : owner_(owner) {}
        bool current_application(unsigned code, zv::Application& out) const override;
        bool current_code(zv::Application app, unsigned& out) const override;

    private:
        qe_inventory_t& owner_;
    };

    // The mesh manager's store of its mode.
    class mesh_owner_t final : public qe::conf::mesh_owner_link_t {
    public:
        explicit mesh_owner_t(qe_inventory_t& owner) : owner_(owner) {}

        const zv::QEAgentConfig& settings() const override;
        std::optional<int> stored_mesh_mode() override;
        void store_mesh_mode(int mode) override;
        bool protocol_at_least(unsigned major, unsigned minor) const override;

    private:
        qe_inventory_t& owner_;
    };

    // The services the mesh manager drives.
    class peers_t final : public qe::conf::mesh_peers_link_t {
    public:
        explicit peers_t(qe_inventory_t& owner) : owner_(owner) {}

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

    // The mesh manager itself.
    class mesh_t final : public qe::conf::mesh_link_t {
    public:
        explicit mesh_t(qe_inventory_t& owner) : owner_(owner) {}

        int get_mode() const override;
        void change_mode(int requested, std::string uplink) override;

    private:
        qe_inventory_t& owner_;
    };

    // The enterprise sections' State, deprecated files, connector and keys.
    class enterprise_t final : public qe::conf::enterprise_owner_link_t {
    public:
        explicit enterprise_t(qe_inventory_t& owner) : owner_(owner) {}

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
    class conf_manager_t final : public qe::conf::manager_owner_link_t {
    public:
        explicit conf_manager_t(qe_inventory_t& owner) : owner_(owner) {}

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

    traits_t traits_;
    mesh_owner_t mesh_owner_;
    peers_t peers_;
    mesh_t mesh_;
    enterprise_t enterprise_;
    conf_manager_t manager_;
};
