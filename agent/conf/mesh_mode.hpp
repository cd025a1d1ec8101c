#pragma once
// The station's mesh mode: settled once by the first configuration pass
// (the mesh master by the agent's own settings, else the persisted mode) and
// asked for by the converter, the overlay, the server traits and the
// statistics. Owned by the service owner; used on the io thread only.

#include <boost/signals2/signal.hpp>
#include <optional>
#include <string>

#include "schemas/qeagent_config.pb.h"

namespace qe::conf {

// The values of the cache schema's QEMeshMode.
enum mesh_mode_t : int { INVALID_MESH_MODE = 0, REGULAR = 1, MESH_SLAVE = 2, MESH_MASTER = 3 };

// The enumeration value's name; the number for any other value.
std::string mode_name(int mode);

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

}  // namespace qe::conf

inline namespace conf_services {

class qe_mesh_manager_t {
public:
    explicit qe_mesh_manager_t(qe::conf::mesh_links_t& inventory) : inventory(inventory) {}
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

    // True when the station became a mesh slave, false when it left the mesh.
    boost::signals2::signal<void(bool)> sig_use_mesh;

private:
    qe::conf::mesh_links_t& inventory;
    int mode = qe::conf::INVALID_MESH_MODE;
};

}  // namespace conf_services
