#pragma once
// The station's mesh mode: settled once by the first configuration pass
// (the mesh master by the agent's own settings, else the persisted mode) and
// asked for by the converter, the overlay, the server traits and the
// statistics. Owned by the service owner; used on the io thread only.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schemas/application.pb.h"
#include "schemas/qeagent_config.pb.h"

namespace qe::conf {

// The values of the cache schema's QEMeshMode.
enum mesh_mode_t : int { INVALID_MESH_MODE = 0, REGULAR = 1, MESH_SLAVE = 2, MESH_MASTER = 3 };

// The enumeration value's name; the number for any other value.
std::string mode_name(int mode);
// The agent log, every line prefixed "[Mesh Manager] ".
void mesh_log(int level, const std::string& text);

// What the mesh manager takes from the service owner.
class mesh_links_t {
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
    ~mesh_links_t() = default;
};

// The services the mesh manager drives when the server changes the mode
// and when the local Talvid process reports.
class mesh_peers_t {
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
    ~mesh_peers_t() = default;
};

}  // namespace qe::conf

class qe_mesh_manager_t {
public:
    // Without peers only the mode and its queries serve.
    explicit qe_mesh_manager_t(qe::conf::mesh_links_t& inventory) : inventory(inventory) {}
    qe_mesh_manager_t(qe::conf::mesh_links_t& inventory, qe::conf::mesh_peers_t& peers)
        : inventory(inventory), peers(&peers)
    {
    }
    qe_mesh_manager_t(const qe_mesh_manager_t&) = delete;
    qe_mesh_manager_t& operator=(const qe_mesh_manager_t&) = delete;

    // Only the first pass decides the mode; a failed cache write is logged
    // and keeps the mode chosen.
    void configure(bool first_pass);
    int get_mode() const { return mode; }
    // Talvid has server component 156 only from protocol 3.62 on.
    bool server_supports_mesh() const;
    // 155 for the mesh master, 156 otherwise.
    unsigned component_number() const;
    // Sets the persisted mode; the cache manager's errors reach the caller.
    void write_mode(int new_mode);

    // The server's mesh section. Leaving the mesh waits for a forced update
    // to be installed; a refused one is asked for again at the next update
    // permission. Failures of the Root and Talvid patch or of the cache
    // write are logged and end the change.
    void connect_signals();
    void change_mode(int requested, std::string uplink);
    void on_updates_received();
    void on_update_permission();
    void on_app_infos(const qe::conf::mesh_peers_t::app_infos_t& infos);
    void on_server_connected();

    bool waiting_for_update_install() const { return waiting_for_updates; }

    // True when the station became a mesh slave, false when it left the mesh.
    boost::signals2::signal<void(bool)> sig_use_mesh;

private:
    void on_app_info(const zv::AppInfo& info);
    void sync_station_link(bool force);
    void request_update();
    void send_c_start();
    void send_c_end();
    void send_station_link();
    // Runs now when connected (dropped below protocol 3.62), else at the
    // next connection.
    void submit(std::function<void()> send);

    qe::conf::mesh_links_t& inventory;
    int mode = qe::conf::INVALID_MESH_MODE;
    qe::conf::mesh_peers_t* peers = nullptr;
    bool waiting_for_updates = false;
    bool update_refused = false;
    std::string engine_id;
    bool has_engine = false;
    bool sent_has_engine = false;
    std::string sent_engine_id;
    std::int32_t talvid_pid = 0;
    bool connected_before = false;
    std::vector<std::function<void()>> pending;
    std::vector<boost::signals2::scoped_connection> connections;
};
