#pragma once
// The connection settings: which server the station belongs to and how it
// identifies itself there. Kept in memory, persisted in the State field
// `connection_settings`, converted once from the older "agent-state" file,
// replaced by the configuration daemon's connect order, and turned into the
// parameter record of each connection. Logins and passwords are never logged.
// A member of the connector; runs on the io thread only.

#include <boost/core/noncopyable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/cache/credentials_cache.hpp"
#include "agent/cache/newbie_id.hpp"
#include "proto/c2s/connection_params.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/qeconnection.pb.h"

using network::proto::connection_params_t;

class qe_connection_settings_t : boost::noncopyable {
public:
    // What the settings read of the enterprise configuration: the server and
    // the overrides of keys, certificates, compression and encryption texts.
    struct enterprise_view_t {
        std::function<std::string()> server, server_pub_key, server_cert, compression, encryption;
    };

    // `enterprise` offers get_server, get_server_pub_key, get_server_cert,
    // get_compression and get_encryption; `mesh` offers get_mode (a QEMeshMode
    // value). Both are read at each use.
    template <class Enterprise, class Mesh>
    qe_connection_settings_t(qe::cache::manager_t& cache, Enterprise& enterprise, Mesh& mesh)
        : qe_connection_settings_t(cache,
                                   enterprise_view_t{[&enterprise] { return std::string(enterprise.get_server()); },
                                                     [&enterprise] { return std::string(enterprise.get_server_pub_key()); },
                                                     [&enterprise] { return std::string(enterprise.get_server_cert()); },
                                                     [&enterprise] { return std::string(enterprise.get_compression()); },
                                                     [&enterprise] { return std::string(enterprise.get_encryption()); }},
                                   [&mesh] { return static_cast<int>(mesh.get_mode()); })
    {
    }
    qe_connection_settings_t(qe::cache::manager_t& cache, enterprise_view_t enterprise,
                             std::function<int()> mesh_mode);

    // The credentials cache, then the settings from the State or the older file.
    void load();
    void load_deprecated();
    void save();
    // Raises std::runtime_error "No server certificate provided" for an order
    // without certificate; the settings are then dropped.
    // False when the order is the one the settings came from (also after the
    // server granted credentials or the registration data went) and the
    // State still holds them: nothing is written. The stored mesh mode is
    // carried into the new settings.
    bool apply_connect_request(const zv::QEConnection& order);
    void set_credentials(const std::string& login, const std::string& password);
    void clear_group_and_rate();

    // The parameters of the next connection with the enterprise overrides;
    // raises std::runtime_error "No connection settings" without settings.
    connection_params_t get_params();
    std::string get_server() const;
    std::string get_station_id();
    std::string get_newbie_id();
    const std::vector<std::string>& get_user_cert_ids() const { return user_cert_ids_; }
    const std::vector<std::string>& get_server_cert_ids() const { return server_cert_ids_; }
    bool has_settings() const { return settings_.has_value(); }

private:
    connection_params_t build_params();
    void apply_enterprise_overrides(connection_params_t& params);
    void drop();
    // The State's mesh mode, else the one loaded with the settings.
    std::optional<qe::cache::QEMeshMode> stored_mesh_mode() const;

    qe::cache::manager_t& cache_;
    enterprise_view_t enterprise_;
    std::function<int()> mesh_mode_;
    qe_newbie_id_t newbie_id_;
    qe_credentials_cache_t credentials_;
    std::vector<std::string> user_cert_ids_;
    std::vector<std::string> server_cert_ids_;
    std::optional<qe::cache::QEConnectionSettings> settings_;
    // The last connect order as it named the settings, before registration
    // changed them.
    std::optional<qe::cache::QEConnectionSettings> ordered_;
    std::optional<connection_params_t> params_;
};

// The items of a comma-separated list, each stripped of its leading and
// trailing double quotes, empty items dropped.
std::vector<std::string> split_quoted_list(const std::string& text);
// `server` unchanged when its last ":" piece (the whole text without ":") is a
// non-zero decimal int, else followed by ":2193".
std::string add_default_port(const std::string& server);
// Appends the key read from a public-key file text; a text that does not load
// is logged at Debug, rendered, and skipped.
void parse_public_keys(const std::string& text, connection_params_t& params);
// Adds the certificate of a PEM text and records its key identifier; a text
// that does not load is logged at Debug and skipped.
void parse_certificates(const std::string& text, connection_params_t& params, std::vector<std::string>& ids);
