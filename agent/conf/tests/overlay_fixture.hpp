#pragma once
// An overlay between recording fakes: a State in memory that counts its
// writes, server numbers for Korvel (11), Kestrin (40) and Talvid (155, the
// mesh master's number), a
// mesh manager in a chosen mode, and a callback that writes down every
// request in order.

#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>

#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/overlay.hpp"
#include "conf_fakes.hpp"
#include "conf_test_support.hpp"
#include "network/timers/manual_time.hpp"

struct fake_cache_t : qe::conf::cache_link_t {
    qe::cache::State held;
    int writes = 0;
    bool broken = false;
    qe::cache::State& state() override { return held; }
    void write_state() override
    {
        if (broken)
            throw std::runtime_error("no space left");
        ++writes;
    }
};

struct recording_callback_t : qe::conf::overlay_t::callback_t {
    lines_t sent;
    void overlay_get_config(unsigned component) override { sent.push_back("get " + std::to_string(component)); }
    void overlay_get_rights() override { sent.push_back("rights"); }
    void overlay_get_schedule() override { sent.push_back("schedule"); }
    void overlay_set_enterprise_config(unsigned component, network::proto::cfg::config_t&& config) override
    {
        std::string keys;
        for (const auto& [id, node] : config.nodes())
            for (const auto& [key, values] : node.attributes())
                keys += " " + key + "=" + (values.empty() ? "" : values.front());
        sent.push_back("upload " + std::to_string(component) + keys);
    }
    void overlay_config_notification(const zv::LexMap& map) override { sent.push_back("deliver " + short_text(map)); }
    void overlay_parse_ini(const std::string& ini_text) override { sent.push_back("parse " + ini_text); }
};

inline std::unique_ptr<qe::conf::options_store_t> overlay_store()
{
    using namespace qe::conf;
    auto store = std::make_unique<options_store_t>();
    add_option(*store, zv::APP_KORVEL, {"Korvel", "Log"});
    add_option(*store, zv::APP_KORVEL, {"Korvel", "Level"});
    add_option(*store, zv::APP_KESTRIN, {"Kestrin", "Log"});
    add_option(*store, zv::APP_TALVID, {"Talvid", "EngineChannel"});
    add_option(*store, zv::APP_TALVID, {"Talvid", "Mode"});
    return store;
}

struct overlay_fixture_t {
    network::timers::manual_time time;
    boost::asio::io_context io;
    fake_cache_t cache;
    fake_server_numbers_t numbers;
    fake_mesh_owner_t mode_links;
    fake_conf_owner_t mode_root = mesh_root(mode_links);
    qe_mesh_manager_t mesh{mode_root};
    mesh_of_t mesh_link{mesh};
    recording_callback_t callback;
    std::optional<qe::conf::overlay_t> overlay;

    explicit overlay_fixture_t(int mode = qe::conf::REGULAR)
    {
        mode_links.stored = mode;
        mesh.configure(true);
        overlay.emplace(callback, cache, numbers, mesh_link, io.get_executor(), overlay_store,
                        qe::conf::fixups_t({}, {}));
    }

    lines_t take() { return std::exchange(callback.sent, {}); }

    // Logged in to `server` with the managed sections, every answer in
    // (39 without ini text, its empty parse too), so that the next event starts from nothing
    // awaited.
    void settle(const std::string& server, std::initializer_list<const char*> managed = {})
    {
        overlay->on_connected(server);
        zv::StringList list;
        for (const char* name : managed)
            list.add_item(name);
        overlay->overlay_managed_sections(list);
        answer(39, {});
        overlay->on_parse_ini_response(zv::Error(), zv::LexMap());
        for (unsigned component : std::set<unsigned>(overlay->awaited_components()))
            answer(component, {});
        take();
    }

    void answer(unsigned component, const key_values_t& keys) { overlay->on_enterprise_config(component, one_node_config(keys)); }
};
