#pragma once
// Where the enterprise configuration meets the agent core. The core's
// classes are only declared here: the configuration code takes what it needs
// of them by reference or through callbacks, and never reads their headers.
//
// Names of core members as the configuration's own documents spell them, and
// the members that carry them in the core:
//
//   configuration's name                             core member
//   qe_server_connection_t::sig_connected            signal_connected
//   qe_server_connection_t::sig_disconnected         signal_disconnected
//   qe_server_connection_t::sig_traits_changed       signal_traits_changed
//   qe_server_connection_t::sig_station_id           signal_station_id
//   qe_server_connection_t::sig_component_config     signal_component_config
//   qe_server_connection_t::sig_rights               signal_rights
//   qe_server_connection_t::sig_refresh              signal_group_changed
//   qe_server_connection_t::sysinfo_start_requested  signal_sysinfo_start
//   qe_server_connection_t::sysinfo_stop_requested   signal_sysinfo_stop
//   a2s::client::version_at_least                    a2s::client::protocol_at_least
//   qe_server_traits_t::get_component_code           qe_server_traits_t::base_code
//   qe_server_traits_t::to_server_component          qe_server_traits_t::current_code
//   qe_server_traits_t::to_application               qe_server_traits_t::current_application
//   qe_config_t::config                              qe_config_t::settings()
//   qe_config_t::fallback_in_use                     qe_config_t::is_default()
//
// Every link the configuration services take is declared here. The mesh
// manager, the enterprise configuration and the configuration manager each
// take the root, owner_link_t, and reach the further links from it: the
// one that gathers what that service uses of the rest of the agent
// (mesh_owner_link_t with mesh_peers_link_t, enterprise_owner_link_t,
// manager_owner_link_t), the server traits' lookups (server_traits_link_t)
// for the converter, and the mesh manager (mesh_link_t) for the
// configuration manager and its overlay, which reaches the State through
// cache_link_t. The service owner implements them all (owner_conf_t of
// agent/core/owner_conf.hpp); tests give fakes. Every call comes on the io
// thread.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/application.pb.h"
#include "schemas/error.pb.h"
#include "schemas/keyinfo.pb.h"
#include "schemas/lexmap.pb.h"
#include "schemas/qeagent_config.pb.h"

// The connector's server traits; the option table takes them and reads nothing.
class qe_server_traits_t;

namespace google::protobuf {
class Message;
}
namespace qe::cache {
class State;
}

namespace qe::conf {

// The component numbers of the server the connector talks to, as the
// converter asks for them; the connector's traits implement it. Application
// 52 (Talvid) has the number 156 only while the server speaks protocol 3.62
// or later.
class server_traits_link_t {
public:
    // First row with the number; false when the server has none.
    virtual bool current_application(unsigned code, zv::Application& out) const = 0;
    virtual bool current_code(zv::Application app, unsigned& out) const = 0;

protected:
    ~server_traits_link_t() = default;
};

// The cache store's State; both raise the cache manager's errors (no cache
// directory, a failed write).
class cache_link_t {
public:
    virtual qe::cache::State& state() = 0;
    // Rewrites the cache file from the State.
    virtual void write_state() = 0;

protected:
    ~cache_link_t() = default;
};

// The mesh manager, as the configuration manager and its overlay use it.
class mesh_link_t {
public:
    // A value of mesh_mode_t.
    virtual int get_mode() const = 0;
    // The mode the server's mesh section asks for, and its uplink.
    virtual void change_mode(int requested, std::string uplink) = 0;

protected:
    ~mesh_link_t() = default;
};

// What the mesh manager takes from the service owner.
class mesh_owner_link_t {
public:
    // The effective settings of the pass.
    virtual const zv::QEAgentConfig& settings() const = 0;
    // `mesh_mode` of the State's connection settings, when both exist; the
    // cache manager's errors otherwise.
    virtual std::optional<int> stored_mesh_mode() = 0;
    // Sets it (making the connection settings when absent) and writes the
    // cache file.
    virtual void store_mesh_mode(int mode) = 0;
    // The server client's negotiated protocol version is at least major.minor.
    virtual bool protocol_at_least(unsigned major, unsigned minor) const = 0;

protected:
    ~mesh_owner_link_t() = default;
};

// The services the mesh manager drives when the server changes the mode
// and when the local Talvid process reports.
class mesh_peers_link_t {
public:
    using app_infos_t = google::protobuf::RepeatedPtrField<zv::AppInfo>;

    // The connector.
    virtual bool is_connected() const = 0;
    virtual void reconnect() = 0;
    // CSTART, the child type taken from the application.
    virtual void send_c_start(std::int32_t pid, zv::Application app, unsigned component, const std::string& user,
                              const std::string& extra) = 0;
    virtual void send_c_end(std::int32_t pid) = 0;
    virtual void send_station_link(const std::string& engine_id, bool has_engine) = 0;
    virtual boost::signals2::connection connect_connected(std::function<void()> slot) = 0;
    // The configuration daemon link's application reports.
    virtual boost::signals2::connection connect_app_infos(std::function<void(const app_infos_t&)> slot) = 0;
    // The updater: false when it refused the forced update (updates not
    // allowed now); the permission signal tells when they are again.
    virtual bool force_update(int update_mode) = 0;
    virtual boost::signals2::connection connect_update_permission(std::function<void()> slot) = 0;
    // The configuration manager's Root and Talvid patch; its failures reach
    // the caller.
    virtual void set_mesh_config(bool use_mesh, std::string uplink) = 0;

protected:
    ~mesh_peers_link_t() = default;
};

// What the enterprise configuration takes from the service owner: the cache
// manager's store and deprecated-file reader, the connector, the
// certificate manager.
class enterprise_owner_link_t {
public:
    // The cache store's State (qe::cache::State), for changing in place. It
    // and every call below on the cache raise the cache manager's
    // EC_INVALID_STATE "cache manager" while no cache directory is set.
    virtual google::protobuf::Message& state() = 0;
    virtual void write_state() = 0;
    virtual bool deprecated_exists(const std::string& name) = 0;
    // The file's plain bytes, its protection removed; raises on any failure.
    virtual void read_deprecated(const std::string& name, const std::function<void(const void*, size_t)>& take) = 0;
    virtual void remove_deprecated(const std::string& name) = 0;

    // The connector: reload the connection settings and connect again.
    virtual void reconnect() = 0;
    // The section at hand came over a session whose server was
    // authenticated (signature or checked TLS).
    virtual bool session_authenticated() const = 0;
    // Raised after each successful log-in.
    virtual boost::signals2::signal<void()>& sig_connected() = 0;

    virtual void update_ca_file(const std::string& content) = 0;
    virtual void create_key(bool force) = 0;

protected:
    ~enterprise_owner_link_t() = default;
};

// What the manager takes from the service owner, the connector and the
// configuration daemon link.
class manager_owner_link_t : public cache_link_t {
public:
    using slot_t = std::function<void()>;
    using connection_t = boost::signals2::connection;
    using ini_callback_t = std::function<void(const zv::Error&, const zv::LexMap&)>;

    // The service owner: each stores the section and runs a reconfiguration
    // pass; true when the cache could not keep the section.
    virtual bool reconfigure_network(const network::proto::cfg::config_t& section) = 0;
    virtual bool reconfigure_agent(const network::proto::cfg::config_t& section) = 0;
    virtual bool reconfigure_unix_agent(const network::proto::cfg::config_t& section) = 0;
    // The effective settings.
    virtual const zv::QEAgentConfig& settings() const = 0;
    // The cache manager's deprecated-file reader.
    virtual void remove_deprecated(const std::string& name) = 0;

    // The connector.
    virtual std::string get_server() = 0;
    virtual void send_get_config(unsigned component) = 0;
    virtual void send_get_rights() = 0;
    virtual void send_get_schedule() = 0;
    virtual void send_save_configdiff(unsigned component, network::proto::cfg::config_t&& config,
                                      std::function<void(bool)> done) = 0;
    virtual connection_t connect_connected(slot_t slot) = 0;
    virtual connection_t connect_disconnected(slot_t slot) = 0;
    virtual connection_t connect_traits_changed(slot_t slot) = 0;
    virtual connection_t connect_station_id(std::function<void(const std::string&)> slot) = 0;
    virtual connection_t connect_component_config(
        std::function<void(unsigned, const network::proto::cfg::config_t&)> slot) = 0;
    virtual connection_t connect_rights(std::function<void(const rights::rights_t&)> slot) = 0;
    virtual connection_t connect_refresh(slot_t slot) = 0;

    // The configuration daemon link.
    virtual connection_t connect_put_qe_config(std::function<void(const zv::LexMap&)> slot) = 0;
    virtual void send_qe_config_notification(const zv::LexMap& map) = 0;
    virtual void send_qe_rights_notification(const zv::Rights& rights) = 0;
    virtual void send_parse_ini_request(const std::string& ini, ini_callback_t callback) = 0;

protected:
    ~manager_owner_link_t() = default;
};

// The service owner, as the configuration services reach it: the same
// objects at every call.
class owner_link_t {
public:
    virtual server_traits_link_t& get_server_traits() = 0;
    virtual mesh_owner_link_t& get_mesh_owner() = 0;
    virtual mesh_peers_link_t& get_mesh_peers() = 0;
    virtual mesh_link_t& get_mesh_manager() = 0;
    virtual enterprise_owner_link_t& get_enterprise_owner() = 0;
    virtual manager_owner_link_t& get_manager_owner() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::conf
