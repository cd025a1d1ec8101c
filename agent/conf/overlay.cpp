#include "agent/conf/overlay.hpp"

#include <map>

#include "agent/conf/mesh_mode.hpp"
#include "agent/conf/rights_holder.hpp"
#include "agent/conf/typed_map.hpp"
#include "frame/app/component_names.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/proto_utils.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

namespace {

constexpr unsigned network_section = 145;
constexpr unsigned agent_section = 30;
constexpr unsigned unix_agent_section = 39;
constexpr unsigned mesh_section = 156;

bool first_item_is(const zv::LexMap& section, const char* key, const char* text)
{
    zv::LexMap copy = section;
    const auto* value = find_value_at_path(key, copy);
    return value && value->item_size() > 0 && value->item(0) == text;
}

}  // namespace

qe::cache::ConfOverlayState& overlay_state_t::loaded()
{
    if (!layers) {
        auto fresh = std::make_unique<qe::cache::ConfOverlayState>();
        const auto& stored = cache.state();
        if (stored.has_overlay_state())
            *fresh = stored.overlay_state();
        layers = std::move(fresh);
    }
    return *layers;
}

const qe::cache::ConfOverlayState& overlay_state_t::get() { return loaded(); }

void overlay_state_t::save(const qe::cache::ConfOverlayState& before)
{
    auto& state = cache.state();
    const bool had = state.has_overlay_state();
    *state.mutable_overlay_state() = *layers;
    const auto restore = [&] {
        *layers = before;
        if (had)
            *state.mutable_overlay_state() = before;
        else
            state.clear_overlay_state();
    };
    try {
        cache.write_state();
    } catch (const std::exception& e) {
        restore();
        throw state_write_error_t(current_exception_text(e));
    } catch (...) {
        restore();
        throw;
    }
}

bool overlay_state_t::set_server(const std::string& address)
{
    auto& s = loaded();
    if (s.has_server() && s.server() == address)
        return false;
    const auto before = s;
    s.set_server(address);
    s.clear_qe_maps();
    s.clear_raw_ini_maps();
    s.clear_ini_maps();
    s.clear_user_maps();
    save(before);
    return true;
}

bool overlay_state_t::set_raw_ini(const std::string& text)
{
    auto& s = loaded();
    if (s.has_ini_maps() && s.has_raw_ini_maps() && s.raw_ini_maps() == text)
        return false;
    const auto before = s;
    s.set_raw_ini_maps(text);
    s.clear_ini_maps();
    save(before);
    return true;
}

void overlay_state_t::set_ini_maps(const zv::LexMap& map)
{
    const auto before = loaded();
    *layers->mutable_ini_maps() = map;
    save(before);
}

bool overlay_state_t::merge_server_maps(const zv::LexMap& map)
{
    auto& s = loaded();
    const auto before = s;
    const bool changed = merge_map(map, *s.mutable_qe_maps());
    subtract_map(map, *s.mutable_user_maps());
    save(before);
    return changed;
}

bool overlay_state_t::merge_user_maps(const zv::LexMap& map)
{
    const auto before = loaded();
    const bool changed = merge_map(map, *layers->mutable_user_maps());
    save(before);
    return changed;
}

bool overlay_state_t::merge_patches(const zv::LexMap& map)
{
    const auto before = loaded();
    const bool changed = merge_map(map, *layers->mutable_qeagent_config_patches());
    save(before);
    return changed;
}

std::string managed_section_name(const server_traits_link_t& traits, unsigned component)
{
    if (component == unix_agent_section)
        return "AgentZarvo";
    zv::Application app;
    std::string name;
    if (traits.current_application(component, app) && qe::utils::get_component_name(app, name))
        return name;
    return std::to_string(component);
}

bool mesh_section_disables_channel(const zv::LexMap& section)
{
    return first_item_is(section, "ListenAddress", "") || first_item_is(section, "EngineChannel", "Off") ||
           first_item_is(section, "UrlChannel", "Off");
}

overlay_t::overlay_t(callback_t& callback, cache_link_t& cache, const server_traits_link_t& traits,
                     const mesh_link_t& mesh, const boost::asio::executor& executor,
                     converter_t::store_factory_t factory, fixups_t fixups)
    : callback(callback),
      state(cache),
      traits(traits),
      mesh(mesh),
      converter(factory ? converter_t(traits, std::move(factory)) : converter_t(traits)),
      fixups(std::move(fixups)),
      wait_timer(network::timers::make_steady(executor))
{
}

overlay_t::~overlay_t()
{
    *alive = false;
    wait_timer->cancel();
}

void overlay_t::request_managed_sections()
{
    awaited.clear();
    cf_log(cf_log_t::Debug, "Requesting configuration for AgentZarvo");
    awaited.insert(unix_agent_section);
    for (unsigned component : {network_section, agent_section, unix_agent_section})
        callback.overlay_get_config(component);
    for (const auto& name : managed_sections.item()) {
        zv::Application app;
        unsigned component = 0;
        if (!qe::utils::get_component_id(name, app)) {
            cf_log(cf_log_t::Debug, [&] { return "No application for managed section: " + name; });
            continue;
        }
        if (!traits.current_code(app, component)) {
            cf_log(cf_log_t::Debug, [&] { return "No component ID for managed section: " + name; });
            continue;
        }
        cf_log(cf_log_t::Debug, [&] { return "Requesting configuration for managed section: " + name; });
        awaited.insert(component);
        callback.overlay_get_config(component);
    }
}

void overlay_t::overlay_managed_sections(const zv::StringList& sections)
{
    cf_log(cf_log_t::Debug, [&] { return "Overlaying managed sections: " + sections.ShortDebugString(); });
    if (cf_proto_equal(sections, managed_sections))
        return;
    managed_sections = sections;
    request_managed_sections();
}

void overlay_t::request_all()
{
    request_managed_sections();
    cf_log(cf_log_t::Debug, "Requesting enterprise rights");
    callback.overlay_get_rights();
    cf_log(cf_log_t::Debug, "Requesting enterprise schedule");
    callback.overlay_get_schedule();
}

void overlay_t::on_connected(const std::string& server)
{
    const bool changed = state.set_server(server);
    if (online && !changed)
        return;
    online = true;
    if (!changed)
        upload_user_maps(state.get().user_maps());
    request_all();
}

void overlay_t::on_disconnected()
{
    if (!online)
        return;
    online = false;
    send_server_config();
}

void overlay_t::patch_config(const zv::LexMap& patch)
{
    state.merge_patches(patch);
    send_server_config();
}

void overlay_t::on_enterprise_config(unsigned component, const network::proto::cfg::config_t& section)
{
    if (component == mesh_section) {
        awaited.erase(component);
        send_server_config();
        return;
    }
    zv::LexMap map;
    if (component == unix_agent_section) {
        std::string ini_text;
        converter.convert_local_options(section, &map, &ini_text);
        fixups.apply_incoming(&map);
        set_ini_text(ini_text);
    } else {
        converter.enterprise_config_to_lexmap(component, section, &map);
        fixups.apply_incoming(&map);
    }
    set_component_maps(component, map);
}

void overlay_t::set_ini_text(const std::string& text)
{
    if (state.set_raw_ini(text) || awaited.count(unix_agent_section))
        callback.overlay_parse_ini(text);
}

void overlay_t::set_component_maps(unsigned component, const zv::LexMap& map)
{
    if (state.merge_server_maps(map) || awaited.count(component)) {
        awaited.erase(component);
        send_server_config();
    }
}

void overlay_t::on_parse_ini_response(const zv::Error& error, const zv::LexMap& map)
{
    if (error.code() != zv::EC_OK) {
        cf_log(cf_log_t::Error, [&] { return "Cannot parse zarvo.ini: " + error.what(); });
        cf_log(cf_log_t::Error, "zarvo.ini rejected");
        state.set_ini_maps(zv::LexMap());
    } else {
        state.set_ini_maps(map);
    }
    send_server_config();
}

void overlay_t::resume_ini_parse()
{
    const auto& s = state.get();
    if (s.has_raw_ini_maps() && !s.has_ini_maps())
        callback.overlay_parse_ini(s.raw_ini_maps());
}

std::string overlay_t::pending_names() const
{
    std::string names;
    for (unsigned component : awaited)
        names += (names.empty() ? "" : ", ") + managed_section_name(traits, component);
    return names;
}

// True while delivery has to wait; an offline agent stops waiting for the
// server but not for the daemon's parse.
bool overlay_t::waiting(const char* mode)
{
    const std::string head = std::string("Send server config [") + mode + "]";
    if (!awaited.empty()) {
        if (online) {
            cf_log(cf_log_t::Debug, [&] { return head + ": Waiting for [" + pending_names() + "] configs"; });
            return true;
        }
        cf_log(cf_log_t::Debug, [&] { return head + ": Stop waiting for [" + pending_names() + "] configs"; });
        awaited.clear();
    }
    const auto& s = state.get();
    if (s.has_raw_ini_maps() && !s.has_ini_maps()) {
        cf_log(cf_log_t::Debug, [&] { return head + ": Waiting for zarvo.ini config processing"; });
        return true;
    }
    cf_log(cf_log_t::Debug, head);
    return false;
}

void overlay_t::send_server_config()
{
    if (waiting(online ? "Online" : "Offline")) {
        arm_wait_warning();
        return;
    }
    if (wait_timer_armed) {
        wait_timer_armed = false;
        wait_timer->cancel();
    }
    const auto& s = state.get();
    zv::LexMap combined;
    if (s.has_user_maps())
        overlay_map(s.user_maps(), combined);
    if (s.has_qe_maps())
        overlay_map(s.qe_maps(), combined);
    if (s.has_qeagent_config_patches())
        overlay_map(s.qeagent_config_patches(), combined);
    if (s.has_ini_maps())
        overlay_map(s.ini_maps(), combined);
    callback.overlay_config_notification(combined);
}

void overlay_t::arm_wait_warning()
{
    if (wait_timer_armed)
        return;
    wait_timer_armed = true;
    wait_timer->expires_after(wait_warning_ticks);
    wait_timer->async_wait([this, alive = alive](const boost::system::error_code& ec) {
        if (!*alive || ec)
            return;
        on_wait_warning();
    });
}

void overlay_t::on_wait_warning()
{
    wait_timer_armed = false;
    const auto& s = state.get();
    if (!awaited.empty())
        cf_log(cf_log_t::Warning,
               [&] { return "Configuration delivery still waits for [" + pending_names() + "] configs"; });
    else if (s.has_raw_ini_maps() && !s.has_ini_maps())
        cf_log(cf_log_t::Warning, "Configuration delivery still waits for zarvo.ini config processing");
}

zv::LexMap overlay_t::apply_user_configs(const zv::LexMap& map, const zv::Rights& rights) const
{
    std::string talvid;
    qe::utils::get_component_name(zv::APP_TALVID, talvid);
    zv::LexMap accepted;
    for (const auto& option : map.option()) {
        zv::Application app;
        if (!qe::utils::get_component_id(option.key(), app))
            continue;
        if (!option.has_map() || option.map().option_size() == 0) {
            cf_log(cf_log_t::Debug, [&] { return "Skip empty user's " + option.key() + " config"; });
            continue;
        }
        const bool allowed = !talvid.empty() && option.key() == talvid && mesh.get_mode() == MESH_MASTER &&
                             may_setup_talvid(&rights) &&
                             (!mesh_section_disables_channel(option.map()) || may_stop_talvid(&rights));
        if (!allowed) {
            cf_log(cf_log_t::Debug, [&] { return "Skip user's " + option.key() + " config: Permission denied"; });
            continue;
        }
        *accepted.add_option() = option;
    }
    return accepted;
}

void overlay_t::on_local_config(const zv::LexMap& map, const zv::Rights& rights)
{
    state.merge_user_maps(apply_user_configs(map, rights));
    if (online)
        upload_user_maps(state.get().user_maps());
    else
        send_server_config();
}

void overlay_t::upload_user_maps(const zv::LexMap& maps)
{
    zv::LexMap copy = maps;
    fixups.apply_outgoing(&copy);
    std::map<unsigned, network::proto::cfg::config_t> configs;
    converter.lexmap_to_enterprise_config(copy, &configs);
    for (auto& [component, config] : configs) {
        callback.overlay_set_enterprise_config(component, std::move(config));
        awaited.insert(component);
        callback.overlay_get_config(component);
    }
    send_server_config();
}

}  // namespace qe::conf
