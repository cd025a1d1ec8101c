#pragma once
// The parameter record of one server connection: trust (server keys and the
// certificates they come from), the station's credentials and identity, the
// channel wishes and the protocol version offered. Copied whole at connect.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/tls/context.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_signature.hpp"

namespace network::proto {

struct connection_params_t {
    std::vector<std::shared_ptr<runtime::security::gost_signature_t>> server_keys;
    network::tls::certificate_list_t certificates;
    std::string login;      // station identifier; empty for a station not registered yet
    std::string password;   // station password
    std::string newbie_id;  // identifier chosen for a new station
    std::string group_id;
    std::string rate_id;
    int compression = 2;  // possible_t: 0 no, 1 yes, 2 possible
    int encryption = 2;
    bool try_next_server = true;
    uint32_t protocol_major = 3;
    uint32_t protocol_minor = 62;
    int32_t mesh_mode = -1;  // -1 unset, else 0 to 2
    std::string machine_name;
    std::string extra;  // sent unchanged in NEWBIE and LOGIN
    bool full_sftp = true;
};

}  // namespace network::proto
