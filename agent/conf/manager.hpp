#pragma once
// The hub between the server's configuration and rights and the local
// configuration daemon: routes each component section the server sends (the
// agent's own sections to the service owner, the mesh section to the mesh
// manager, the rest to the overlay), sends and persists the station's rights,
// and acts on the world for the overlay. Owned by the service owner; used on
// the io thread only.

#include <boost/asio/executor.hpp>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/conf/conf_links.hpp"
#include "agent/conf/overlay.hpp"
#include "agent/conf/rights_holder.hpp"
#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/qeagent_config.pb.h"

namespace qe::conf {

class manager_t {
public:
    manager_t(owner_link_t& owner, const boost::asio::executor& executor, converter_t::store_factory_t factory = {});
    ~manager_t() { *alive = false; }
    manager_t(const manager_t&) = delete;
    manager_t& operator=(const manager_t&) = delete;

    void connect_signals();

    // A section the cache could not keep is held and taken again at the
    // next configuration pass, unless the server sends the component again
    // first.
    void on_enterprise_config(unsigned component, const network::proto::cfg::config_t& section);
    // The owner's configuration pass has run: the held sections are taken
    // again, and a parse of zarvo.ini the cache could not keep is asked again.
    void on_configuration_pass();
    void on_server_connected();
    // The daemon's local change and its ini parse: failures are logged and
    // keep the layers as they were, so that they never reach the daemon link.
    void on_local_config(const zv::LexMap& map);
    void on_parse_ini_response(const zv::Error& error, const zv::LexMap& map);
    void overlay_managed_sections();
    // The rights holder's conversion: sent to the daemon, and written to the
    // State when it changed.
    void on_rights(const zv::Rights& rights);
    void unlink_deprecated_data_bank();
    void set_mesh_config(bool use_mesh, std::string uplink);

    rights_holder_t& rights() { return rights_holder; }
    overlay_t& overlay() { return *overlay_; }

private:
    // The manager hears its rights holder and its overlay through member
    // objects, each derived from that one interface (see
    // agent/core/owner_update.hpp for why).
    class rights_events_t final : public rights_listener_t {
    public:
        explicit rights_events_t(manager_t& manager) : manager(manager) {}
        void on_rights(const zv::Rights& rights) override { manager.on_rights(rights); }

    private:
        manager_t& manager;
    };

    // What the overlay asks of the world.
    class overlay_events_t final : public overlay_t::callback_t {
    public:
        explicit overlay_events_t(manager_t& manager) : manager(manager) {}
        void overlay_get_config(unsigned component) override { manager.inventory.send_get_config(component); }
        void overlay_get_rights() override { manager.inventory.send_get_rights(); }
        void overlay_get_schedule() override { manager.inventory.send_get_schedule(); }
        void overlay_set_enterprise_config(unsigned component, network::proto::cfg::config_t&& config) override;
        void overlay_config_notification(const zv::LexMap& map) override
        {
            manager.inventory.send_qe_config_notification(map);
        }
        void overlay_parse_ini(const std::string& ini_text) override;

    private:
        manager_t& manager;
    };

    // True when the cache could not keep the section.
    bool take_section(unsigned component, const network::proto::cfg::config_t& section);

    manager_owner_link_t& inventory;
    rights_events_t rights_events{*this};
    overlay_events_t overlay_events{*this};
    rights_holder_t rights_holder;
    std::unique_ptr<overlay_t> overlay_;
    mesh_link_t& mesh;
    bool connected = false;
    std::map<unsigned, network::proto::cfg::config_t> unstored;
    bool unstored_ini_parse = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::vector<boost::signals2::scoped_connection> connections;
};

}  // namespace qe::conf
