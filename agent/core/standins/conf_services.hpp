#pragma once
// Stand-ins for the enterprise-configuration services until their own module
// lands: the interfaces the core calls, with only the behaviour the core
// relies on. The effective settings are complete; the rest keep what they are
// given and subscribe where their real counterparts will.
//
// All of them live on the io thread and are owned by the service owner.

#include "proto/cfg/config.hpp"
#include "schemas/lexmap.pb.h"
#include "schemas/qeagent_config.pb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <optional>

class qe_inventory_t;

// The agent's effective settings: the configuration last applied and whether
// it is the fallback.
class qe_config_t {
public:
    static std::shared_ptr<qe_config_t> create();

    // Takes `config` (logged at Debug with its secrets masked) and clears the
    // default flag.
    void assign(const zv::QEAgentConfig& config);
    // The same, then sets the default flag.
    void assign_default(const zv::QEAgentConfig& config);

    const zv::QEAgentConfig& settings() const { return settings_; }
    bool is_default() const { return default_; }

private:
    zv::QEAgentConfig settings_;
    bool default_ = true;
};

// The enterprise sections the server sent. Keeps the latest of each kind in
// memory; persisting them belongs to the real service.
class qe_enterprise_config_t {
public:
    static std::shared_ptr<qe_enterprise_config_t> create(qe_inventory_t& owner);

    void load(bool first);
    void set_network_config(const network::proto::cfg::config_t& section);
    void set_unix_agent_config(const network::proto::cfg::config_t& section);
    void set_agent_config(const network::proto::cfg::config_t& section);
    void connect_signals();

    using section_t = std::shared_ptr<const network::proto::cfg::config_t>;

    // The sections' settings, as the server's keys give them: the network
    // section before the agent section where both may hold one; empty, false
    // or 0 when neither does. List values are joined ("Server" by blanks,
    // others by commas); booleans are true for "1".
    std::string get_server() const;
    std::string get_server_pub_key() const;
    std::string get_server_cert() const;
    std::string get_compression() const;
    std::string get_encryption() const;
    std::string get_discovery() const;
    std::string get_find_retry() const;
    std::string get_find_timeout() const;
    bool get_show_srv_messages() const;
    // "OrvaneStatistics" of the unix agent section before the agent section.
    std::string get_stat_interval() const;
    // The unix agent section before the agent section.
    std::uint64_t get_environment_period() const;
    bool get_environment_enable() const;

    // The section stored by the last set_*_config, or null before one.
    section_t network_config() const { return network_; }
    section_t unix_agent_config() const { return unix_agent_; }
    section_t agent_config() const { return agent_; }

    explicit qe_enterprise_config_t(qe_inventory_t& owner) : owner_(owner) {}

private:
    qe_inventory_t& owner_;
    section_t network_, unix_agent_, agent_;
};

// The station's mesh mode (regular until the real manager decides).
enum class qe_mesh_mode_t { invalid = 0, regular = 1, mesh_slave = 2, mesh_master = 3 };

class qe_mesh_manager_t {
public:
    explicit qe_mesh_manager_t(qe_inventory_t& owner) : owner_(owner) {}

    void configure(bool first);
    void connect_signals();
    qe_mesh_mode_t get_mode() const { return mode_; }
    // The updater's notice of installed updates; the regular mode waits for none.
    void on_updates_received() {}

private:
    qe_inventory_t& owner_;
    qe_mesh_mode_t mode_ = qe_mesh_mode_t::regular;
};

namespace qe::conf {

// The configuration manager: takes the daemon's component configurations.
class manager_t {
public:
    explicit manager_t(qe_inventory_t& owner) : owner_(owner) {}

    void unlink_deprecated_data_bank(bool first);
    void connect_signals();

    // The component configuration the daemon sent last.
    const std::optional<zv::LexMap>& last_component_config() const { return component_config_; }

private:
    qe_inventory_t& owner_;
    std::optional<zv::LexMap> component_config_;
};

// The scanner's request made from the server's scan settings text; the
// stand-in passes the text on and refuses only an empty one.
std::string convert_scan_settings(const std::string& settings);

}  // namespace qe::conf
