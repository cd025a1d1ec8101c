#include "agent/conf/converter.hpp"

#include <boost/lexical_cast.hpp>
#include <cinttypes>
#include <cstdio>
#include <list>

#include "agent/conf/config_reader.hpp"
#include "agent/base/utils.hpp"
#include "agent/conf/option_table.hpp"
#include "agent/conf/typed_map.hpp"
#include "agent/base/value_codecs.hpp"
#include "frame/app/component_names.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

namespace {

std::string application_name(zv::Application app)
{
    const auto* value = zv::Application_descriptor()->FindValueByNumber(app);
    return value ? value->name() : std::to_string(static_cast<int>(app));
}

// `name` split at every dot: the last part holds the value, the others maps.
void insert_nested(zv::LexMap& section, const std::string& name, const zv::LexValue& value)
{
    zv::LexMap* map = &section;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        zv::LexOption& option = find_or_add_option(name.substr(start, dot - start), *map);
        if (dot == std::string::npos) {
            option.mutable_value()->CopyFrom(value);
            return;
        }
        map = option.mutable_map();
        start = dot + 1;
    }
}

// The first item of the first option of `key` holding a value in the
// section's map; null without section or option, empty for no items.
struct fixup_target_t {
    zv::LexMap* section = nullptr;
    int index = -1;

    zv::LexOption& option() const { return *section->mutable_option(index); }
    std::string first_item() const
    {
        const auto& value = section->option(index).value();
        return value.item_size() ? value.item(0) : std::string();
    }
};

fixup_target_t find_target(zv::LexMap* map, const char* section, const char* key)
{
    fixup_target_t target;
    target.section = map ? find_map_at_path(section, *map) : nullptr;
    if (target.section)
        target.index = find_value_option(*target.section, key);
    return target;
}

void append_single(zv::LexMap& section, const char* key, const char* item)
{
    auto* option = section.add_option();
    option->set_key(key);
    option->mutable_value()->add_item(item);
}

}  // namespace

converter_t::converter_t(const server_traits_link_t& traits)
    : converter_t(traits, [] { return options_store_factory_t::create_options_store(); })
{
}

converter_t::converter_t(const server_traits_link_t& traits, store_factory_t factory)
    : traits(traits), factory(std::move(factory))
{
    reset();
}

void converter_t::reset() { store = factory(); }

void converter_t::enterprise_config_to_lexmap(unsigned component, const network::proto::cfg::config_t& config,
                                              zv::LexMap* out) const
{
    const std::string number = std::to_string(component);
    zv::Application app;
    if (!traits.current_application(component, app)) {
        cf_log(cf_log_t::Error,
               [&] { return "Configuration for component " + number + " ignored: application unknown"; });
        return;
    }
    std::string section;
    if (!qe::utils::get_component_name(app, section)) {
        cf_log(cf_log_t::Error,
               [&] { return "Configuration for component " + number + " ignored: unknown INI section"; });
        return;
    }
    cf_log(cf_log_t::Debug, [&] {
        return "Converting enterprise configuration for component " + number + " (" + application_name(app) + ")";
    });
    *out = store->make_section(section, config);

    const config_reader_t reader(config);
    for (const auto& [key, values] : reader.values()) {
        const option_key_t remote{section, key};
        option_t option;
        if (!store->find_by_remote(remote, option)) {
            cf_log(cf_log_t::Debug,
                   [&] { return "Unknown remote option " + loggable_value(remote.to_string(), false); });
            continue;
        }
        const std::list<std::string> server(values.begin(), values.end());
        if (option.validator && !option.validator(server))
            continue;
        zv::LexValue value;
        if (!option.to_local(server, value))
            continue;
        zv::LexOption& entry = find_or_add_option(option.local.section, *out);
        insert_nested(*entry.mutable_map(), option.local.name, value);
    }
}

void converter_t::visit(const zv::LexMap& map, const std::string& section, const std::string& prefix,
                        component_configs_t& configs) const
{
    for (const auto& entry : map.option()) {
        const std::string name = prefix.empty() ? entry.key() : prefix + "." + entry.key();
        if (entry.has_map()) {
            visit(entry.map(), section, name, configs);
            continue;
        }
        if (!entry.has_value())
            continue;
        const option_key_t local{section, name};
        option_t option;
        if (!store->find_by_local(local, option)) {
            cf_log(cf_log_t::Debug, [&] { return "Unknown local option " + loggable_value(local.to_string(), false); });
            continue;
        }
        zv::Application app;
        if (!qe::utils::get_component_id(option.remote.section, app))
            throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "key");
        unsigned component = 0;
        if (!traits.current_code(app, component))
            throw_system_error(zv::make_error_code(zv::EC_INVALID_STATE), "app");
        std::list<std::string> remote;
        if (option.to_remote(entry.value(), remote))
            configs.set(component, qe::utils::quote(option.remote.name), remote);
    }
}

void converter_t::lexmap_to_enterprise_config(const zv::LexMap& map,
                                              std::map<unsigned, network::proto::cfg::config_t>* out) const
{
    component_configs_t configs(station_id);
    for (const auto& entry : map.option())
        if (entry.has_map())
            visit(entry.map(), entry.key(), "", configs);
    *out = configs.to_config_map();
}

void converter_t::convert_local_options(const network::proto::cfg::config_t& config, zv::LexMap* out,
                                        std::string* ini_text) const
{
    static const char* const keys[] = {
        "Discovery", "Log", "LogLevel", "DebugIpc", "MobileMode", "OldBasesNotificationPeriod", "ShowIconInTray"};
    const config_reader_t reader(config);
    zv::LexMap own;
    for (const char* key : keys) {
        std::string value;
        if (!reader.get(key, value))
            continue;
        try {
            refuse_line_breaks(value);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error,
                   [&] { return std::string("Cannot decode option ") + key + ": " + current_exception_text(e); });
            continue;
        }
        auto* option = own.add_option();
        option->set_key(key);
        option->mutable_value()->add_item(value);
    }
    std::string section;
    if (own.option_size() && qe::utils::get_component_name(zv::APP_QEAGENT, section)) {
        auto* option = out->add_option();
        option->set_key(section);
        option->mutable_map()->Swap(&own);
    }
    std::string ini;
    if (reader.get("zarvo.ini", ini) && !ini.empty()) {
        if (ini.size() >= 2 && ini.front() == '"' && ini.back() == '"')
            ini = ini.substr(1, ini.size() - 2);
        *ini_text = ini;
    }
}

fixups_t::fixups_t() : fixups_t({fix_http_check, fix_max_forks, fix_old_bases_notification_period}, {fix_inspect_http})
{
}

void fixups_t::apply_incoming(zv::LexMap* map) const
{
    for (const auto& fixup : incoming)
        fixup(map);
}

void fixups_t::apply_outgoing(zv::LexMap* map) const
{
    for (const auto& fixup : outgoing)
        fixup(map);
}

int find_value_option(const zv::LexMap& map, const std::string& key)
{
    for (int i = 0; i < map.option_size(); ++i)
        if (map.option(i).key() == key && map.option(i).has_value())
            return i;
    return -1;
}

void fix_http_check(zv::LexMap* map)
{
    const auto address = find_target(map, "Obrenn", "HttpCheckAddress");
    const auto content = find_target(map, "Obrenn", "HttpCheckContent");
    if (address.index < 0 || content.index < 0)
        return;
    const bool on = address.first_item() == "Yes" || content.first_item() == "Yes";
    auto& options = *address.section->mutable_option();
    options.DeleteSubrange(std::max(address.index, content.index), 1);
    options.DeleteSubrange(std::min(address.index, content.index), 1);
    append_single(*address.section, "InspectHttp", on ? "On" : "Off");
    cf_log(cf_log_t::Debug, "Options Obrenn.HttpCheckAddress & Obrenn.HttpCheckContent corrected");
}

void fix_max_forks(zv::LexMap* map)
{
    const auto target = find_target(map, "Korvel", "MaxForks");
    if (target.index < 0)
        return;
    const std::string item = target.first_item();
    int forks = 0;
    if (!boost::conversion::try_lexical_convert(item, forks) || item.empty()) {
        cf_log(cf_log_t::Error, [&] { return "Invalid Korvel.MaxForks value: " + loggable_value(item, false); });
        forks = 0;
    }
    if (forks != 0)
        return;
    target.option().clear_data();
    cf_log(cf_log_t::Debug, "Option Korvel.MaxForks corrected");
}

void fix_old_bases_notification_period(zv::LexMap* map)
{
    const auto target = find_target(map, "QEAgent", "OldBasesNotificationPeriod");
    if (target.index < 0)
        return;
    const std::string item = target.first_item();
    // Only unsigned decimals: lexical_cast would take "-5" as 2^64 - 5.
    const size_t digits = item.starts_with('+') ? 1 : 0;
    if (item.size() == digits || item.find_first_not_of("0123456789", digits) != std::string::npos)
        return;
    unsigned long long seconds = 0;
    if (!boost::conversion::try_lexical_convert(item, seconds) || seconds > UINT64_MAX / 1000)
        return;
    char text[32];
    std::snprintf(text, sizeof text, "%llu", seconds * 1000);
    target.option().mutable_value()->set_item(0, text);
    cf_log(cf_log_t::Debug, "Option QEAgent.OldBasesNotificationPeriod corrected");
}

void fix_inspect_http(zv::LexMap* map)
{
    const auto target = find_target(map, "Obrenn", "InspectHttp");
    if (target.index < 0)
        return;
    const char* check = target.first_item() == "On" ? "Yes" : "No";
    target.section->mutable_option()->DeleteSubrange(target.index, 1);
    append_single(*target.section, "HttpCheckAddress", check);
    append_single(*target.section, "HttpCheckContent", check);
    cf_log(cf_log_t::Debug, "Options Obrenn.InspectHttp corrected");
}

}  // namespace qe::conf
