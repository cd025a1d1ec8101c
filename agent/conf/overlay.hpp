#pragma once
// What the local components receive while the station is managed: four
// layers of component configuration (the server's converted sections, the
// daemon's parse of the agent's ini text, permitted local changes, the
// agent's own patches), persisted in the cache State, combined and sent to
// the configuration daemon once every awaited answer is in; and the upload
// of permitted local changes to the server. Owned by the configuration
// manager, which also acts for it on the world; used on the io thread only.

#include <boost/asio/executor.hpp>
#include <memory>
#include <set>
#include <string>

#include "agent/conf/converter.hpp"
#include "agent/conf/conf_links.hpp"
#include "agent/conf/state_write_error.hpp"
#include "network/timers/steady.hpp"
#include "proto/cfg/config.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/keyinfo.pb.h"
#include "schemas/lexmap.pb.h"
#include "schemas/error.pb.h"
#include "schemas/list.pb.h"

namespace qe::conf {

// The persisted layers, loaded from the State on first use; every change is
// written back at once, and a change whose write fails is undone (in memory
// and in the State) before the error goes on as state_write_error_t.
class overlay_state_t {
public:
    explicit overlay_state_t(cache_link_t& cache) : cache(cache) {}

    const qe::cache::ConfOverlayState& get();
    // A new server address clears every layer but the agent's patches.
    bool set_server(const std::string& address);
    // A new text clears the parse until the daemon answers.
    bool set_raw_ini(const std::string& text);
    void set_ini_maps(const zv::LexMap& map);
    // The server's values also empty the local changes of the same options.
    bool merge_server_maps(const zv::LexMap& map);
    bool merge_user_maps(const zv::LexMap& map);
    bool merge_patches(const zv::LexMap& map);

private:
    qe::cache::ConfOverlayState& loaded();
    void save(const qe::cache::ConfOverlayState& before);

    cache_link_t& cache;
    std::unique_ptr<qe::cache::ConfOverlayState> layers;
};

// The display name of a server component number for log lines.
std::string managed_section_name(const server_traits_link_t& traits, unsigned component);

// A Talvid section that turns a listening channel off: an empty
// ListenAddress, or EngineChannel or UrlChannel "Off".
bool mesh_section_disables_channel(const zv::LexMap& section);

class overlay_t {
public:
    // The manager's side. Exceptions reach the overlay's caller.
    class callback_t {
    public:
        virtual void overlay_get_config(unsigned component) = 0;
        virtual void overlay_get_rights() = 0;
        virtual void overlay_get_schedule() = 0;
        virtual void overlay_set_enterprise_config(unsigned component, network::proto::cfg::config_t&& config) = 0;
        virtual void overlay_config_notification(const zv::LexMap& map) = 0;
        // The answer comes back through on_parse_ini_response.
        virtual void overlay_parse_ini(const std::string& ini_text) = 0;

    protected:
        ~callback_t() = default;
    };

    // How long delivery may wait before a Warning names what it waits for.
    static constexpr int64_t wait_warning_ticks = 300LL * 100'000'000;

    overlay_t(callback_t& callback, cache_link_t& cache, const server_traits_link_t& traits,
              const mesh_link_t& mesh, const boost::asio::executor& executor,
              converter_t::store_factory_t factory = {}, fixups_t fixups = {});
    ~overlay_t();
    overlay_t(const overlay_t&) = delete;
    overlay_t& operator=(const overlay_t&) = delete;

    void on_connected(const std::string& server);
    void on_disconnected();
    void request_all();
    void overlay_managed_sections(const zv::StringList& sections);
    void patch_config(const zv::LexMap& patch);
    void reset_options_store() { converter.reset(); }
    void set_station_id(const std::string& id) { converter.set_station_id(id); }

    // Every component number but 145 and 30.
    void on_enterprise_config(unsigned component, const network::proto::cfg::config_t& section);
    void on_parse_ini_response(const zv::Error& error, const zv::LexMap& map);
    // Asks the daemon again to parse a kept ini text that has no parse.
    void resume_ini_parse();
    void on_local_config(const zv::LexMap& map, const zv::Rights& rights);

    const overlay_state_t& layers() const { return state; }
    const std::set<unsigned>& awaited_components() const { return awaited; }

private:
    void request_managed_sections();
    void set_ini_text(const std::string& text);
    void set_component_maps(unsigned component, const zv::LexMap& map);
    void send_server_config();
    bool waiting(const char* mode);
    void arm_wait_warning();
    void on_wait_warning();
    std::string pending_names() const;
    zv::LexMap apply_user_configs(const zv::LexMap& map, const zv::Rights& rights) const;
    void upload_user_maps(const zv::LexMap& maps);

    callback_t& callback;
    overlay_state_t state;
    const server_traits_link_t& traits;
    const mesh_link_t& mesh;
    converter_t converter;
    fixups_t fixups;
    zv::StringList managed_sections;
    std::set<unsigned> awaited;
    bool online = false;
    network::timers::sh_steady wait_timer;
    bool wait_timer_armed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

}  // namespace qe::conf
