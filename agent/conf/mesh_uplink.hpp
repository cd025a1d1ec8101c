#pragma once
// The settings that follow the station's mesh membership: whether the
// configuration daemon uses the mesh ("Root") and where the Talvid component
// finds its uplink ("Talvid"), built from the server's mesh uplink address.

#include <optional>
#include <string>

#include "schemas/lexmap.pb.h"

namespace qe::conf {

struct mesh_uplink_t {
    std::string uplink;
    std::optional<std::string> discovery_port;
};

// "tcp://host:port", "udp://[ip]:port" (the uplink is found by discovery,
// only the port counts) or "srv://name[@zone]". Throws std::runtime_error
// with the reason for any other text.
mesh_uplink_t parse_mesh_uplink(const std::string& address);

// The agent's patch for both sections. Leaving the mesh (use_mesh false)
// ignores `address` and clears the Talvid port and idle limit. An address
// that does not parse is logged at Error and gives no patch.
std::optional<zv::LexMap> mesh_config_patch(bool use_mesh, const std::string& address);

}  // namespace qe::conf
