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
#include <string_view>
#include <vector>

#include "agent/conf/conf_links.hpp"
#include "schemas/application.pb.h"
#include "schemas/qeagent_config.pb.h"

namespace qe::conf {

// The values of the cache schema's QEMeshMode.
enum mesh_mode_t : int { INVALID_MESH_MODE = 0, REGULAR = 1, MESH_SLAVE = 2, MESH_MASTER = 3 };

// The enumeration value's name; the number for any other value.
std::string mode_name(int mode);
// The prefix of the mesh manager's agent-log lines.
constexpr std::string_view mesh_log_prefix = "[Mesh Manager] ";

}  // namespace qe::conf

class qe_mesh_manager_t {
public:
    // Takes its links from `owner` at each use: the mode and its queries ask
    // for the mesh owner only, the changes and reports for the peers too.
    explicit qe_mesh_manager_t(qe::conf::owner_link_t& owner) : owner(owner) {}
    qe_mesh_manager_t(const qe_mesh_manager_t&) = delete;
    qe_mesh_manager_t& operator=(const qe_mesh_manager_t&) = delete;

    // Only the first pass decides the mode; a failed cache write is logged
    // and keeps the mode chosen.
    void configure(bool first_pass);
    int get_mode() const { return mode; }
    bool is_mesh_slave() const { return mode == qe::conf::MESH_SLAVE; }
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
    void on_app_infos(const qe::conf::mesh_peers_link_t::app_infos_t& infos);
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
    qe::conf::mesh_owner_link_t& inventory() const { return owner.get_mesh_owner(); }
    qe::conf::mesh_peers_link_t& peers() const { return owner.get_mesh_peers(); }

    qe::conf::owner_link_t& owner;
    int mode = qe::conf::INVALID_MESH_MODE;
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
