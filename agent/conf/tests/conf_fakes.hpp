#pragma once
// The configuration's links as tests and fuzzers fake them: server numbers
// from a table, the mesh manager's owner with a persisted mode, and its peers
// writing down what they are asked; the services' root over a test's fakes.
// No gtest: fuzzers include it too.

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/conf/conf_links.hpp"
#include "agent/conf/mesh_mode.hpp"

// The connector's numbers; the first row of a number or an application wins.
// By default Korvel 11, Kestrin 40 and Talvid 155 (the mesh master's number).
struct fake_server_numbers_t : qe::conf::server_traits_link_t {
    using rows_t = std::vector<std::pair<unsigned, zv::Application>>;

    explicit fake_server_numbers_t(rows_t rows = {{11, zv::APP_KORVEL}, {40, zv::APP_KESTRIN}, {155, zv::APP_TALVID}})
        : rows(std::move(rows))
    {
    }

    bool current_application(unsigned code, zv::Application& out) const override
    {
        for (const auto& [row_code, app] : rows)
            if (row_code == code)
                return out = app, true;
        return false;
    }
    bool current_code(zv::Application app, unsigned& out) const override
    {
        for (const auto& [code, row_app] : rows)
            if (row_app == app)
                return out = code, true;
        return false;
    }

    rows_t rows;
};

// The mesh manager's owner: a persisted mode, the writes made, the server's
// protocol version. Each write is also noted in `*events_to` when set.
struct fake_mesh_owner_t : qe::conf::mesh_owner_link_t {
    const zv::QEAgentConfig& settings() const override { return config; }
    std::optional<int> stored_mesh_mode() override
    {
        if (broken_read)
            throw std::runtime_error("cache manager: no directory");
        return stored;
    }
    void store_mesh_mode(int mode) override
    {
        if (broken_write)
            throw std::runtime_error("disk full");
        stored = mode;
        ++writes;
        if (events_to)
            events_to->push_back("store " + qe::conf::mode_name(mode));
    }
    bool protocol_at_least(unsigned major, unsigned minor) const override { return version >= std::pair(major, minor); }

    zv::QEAgentConfig config;
    std::optional<int> stored;
    std::pair<unsigned, unsigned> version{3, 62};
    int writes = 0;
    // Reading raises, as without a cache directory; writing, as on a full disk.
    bool broken_read = false;
    bool broken_write = false;
    std::vector<std::string>* events_to = nullptr;
};

// The mesh manager's peers: every call noted in `*events_to` when set,
// signals raised by the caller. The patch goes to `patch` when set (the
// owner's wiring to the configuration manager), else it is noted.
struct fake_mesh_peers_t : qe::conf::mesh_peers_link_t {
    bool is_connected() const override { return connected; }
    void reconnect() override { note("reconnect"); }
    void send_c_start(std::int32_t pid, zv::Application app, unsigned component, const std::string& user,
                      const std::string& extra) override
    {
        note("c_start " + std::to_string(pid) + " app " + std::to_string(app) + " component " +
             std::to_string(component) + " '" + user + "' '" + extra + "'");
    }
    void send_c_end(std::int32_t pid) override { note("c_end " + std::to_string(pid)); }
    void send_station_link(const std::string& engine_id, bool has_engine) override
    {
        note("station_link " + engine_id + (has_engine ? " engine" : " none"));
    }
    boost::signals2::connection connect_connected(std::function<void()> slot) override
    {
        return connected_signal.connect(slot);
    }
    boost::signals2::connection connect_app_infos(std::function<void(const app_infos_t&)> slot) override
    {
        return app_infos_signal.connect(slot);
    }
    bool force_update(int update_mode) override
    {
        note("force_update " + std::to_string(update_mode) + (updates_allowed ? "" : " refused"));
        return updates_allowed;
    }
    boost::signals2::connection connect_update_permission(std::function<void()> slot) override
    {
        return permission_signal.connect(slot);
    }
    void set_mesh_config(bool use_mesh, std::string uplink) override
    {
        if (broken_patch)
            throw std::runtime_error("cache manager");
        if (patch)
            return patch(use_mesh, std::move(uplink));
        note(std::string("patch ") + (use_mesh ? "yes " : "no ") + uplink);
    }

    bool connected = false;
    bool broken_patch = false;
    bool updates_allowed = true;
    boost::signals2::signal<void()> connected_signal, permission_signal;
    boost::signals2::signal<void(const app_infos_t&)> app_infos_signal;
    std::function<void(bool, std::string)> patch;
    std::vector<std::string>* events_to = nullptr;

private:
    void note(std::string event)
    {
        if (events_to)
            events_to->push_back(std::move(event));
    }
};

// The root the configuration services take, handing the fakes a test set;
// asking for one it did not set raises std::logic_error.
struct fake_conf_owner_t final : qe::conf::owner_link_t {
    qe::conf::server_traits_link_t* traits = nullptr;
    qe::conf::mesh_owner_link_t* mesh_owner = nullptr;
    qe::conf::mesh_peers_link_t* mesh_peers = nullptr;
    qe::conf::mesh_link_t* mesh = nullptr;
    qe::conf::enterprise_owner_link_t* enterprise = nullptr;
    qe::conf::manager_owner_link_t* manager = nullptr;

    qe::conf::server_traits_link_t& get_server_traits() override { return given(traits); }
    qe::conf::mesh_owner_link_t& get_mesh_owner() override { return given(mesh_owner); }
    qe::conf::mesh_peers_link_t& get_mesh_peers() override { return given(mesh_peers); }
    qe::conf::mesh_link_t& get_mesh_manager() override { return given(mesh); }
    qe::conf::enterprise_owner_link_t& get_enterprise_owner() override { return given(enterprise); }
    qe::conf::manager_owner_link_t& get_manager_owner() override { return given(manager); }

private:
    template <class Link>
    static Link& given(Link* link)
    {
        if (!link)
            throw std::logic_error("the test gave no such link");
        return *link;
    }
};

// The root over a mesh manager's owner side and peers.
inline fake_conf_owner_t mesh_root(qe::conf::mesh_owner_link_t& owner, qe::conf::mesh_peers_link_t* peers = nullptr)
{
    fake_conf_owner_t root;
    root.mesh_owner = &owner;
    root.mesh_peers = peers;
    return root;
}

// A mesh manager as the owner hands it to the configuration manager and its
// overlay.
struct mesh_of_t final : qe::conf::mesh_link_t {
    explicit mesh_of_t(qe_mesh_manager_t& manager) : manager(manager) {}
    int get_mode() const override { return manager.get_mode(); }
    void change_mode(int requested, std::string uplink) override { manager.change_mode(requested, std::move(uplink)); }
    qe_mesh_manager_t& manager;
};
