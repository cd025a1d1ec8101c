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
// The converter reaches the traits' lookups through server_components_t
// below; the mesh manager and the enterprise configuration take what they
// need of the owner through mesh_links_t and enterprise_links_t.

#include "schemas/application.pb.h"

// The connector's server traits; the option table takes them and reads nothing.
class qe_server_traits_t;

namespace qe::conf {

// The component numbers of the server the connector talks to, as the
// converter asks for them; the connector's traits implement it. Application
// 52 (Talvid) has the number 156 only while the server speaks protocol 3.62
// or later.
class server_components_t {
public:
    // First row with the number; false when the server has none.
    virtual bool current_application(unsigned code, zv::Application& out) const = 0;
    virtual bool current_code(zv::Application app, unsigned& out) const = 0;

protected:
    ~server_components_t() = default;
};

}  // namespace qe::conf
