#include "agent/conf/mesh_mode.hpp"

#include <exception>

#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

std::string mode_name(int mode)
{
    static const char* const names[] = {"INVALID_MESH_MODE", "REGULAR", "MESH_SLAVE", "MESH_MASTER"};
    return mode >= 0 && mode <= MESH_MASTER ? names[mode] : std::to_string(mode);
}

}  // namespace qe::conf

using namespace qe::conf;

void qe_mesh_manager_t::configure(bool first_pass)
{
    if (!first_pass)
        return;
    try {
        if (inventory().settings().mesh_server()) {
            mode = MESH_MASTER;
            if (inventory().stored_mesh_mode() != MESH_MASTER)
                write_mode(MESH_MASTER);
        } else {
            mode = inventory().stored_mesh_mode().value_or(REGULAR);
        }
        cf_log(cf_log_t::Debug, mesh_log_prefix,
               [&] { return "Mesh Manager is configured. Current mode is " + mode_name(mode); });
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, mesh_log_prefix,
               [&] { return std::string("Unable to write state: ") + current_exception_text(e); });
    }
}

bool qe_mesh_manager_t::server_supports_mesh() const { return inventory().protocol_at_least(3, 62); }

unsigned qe_mesh_manager_t::component_number() const { return mode == MESH_MASTER ? 155 : 156; }

void qe_mesh_manager_t::write_mode(int new_mode) { inventory().store_mesh_mode(new_mode); }
