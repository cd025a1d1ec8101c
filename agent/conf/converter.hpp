#pragma once
// Conversion between the server's configuration trees (per server component:
// remote keys to lists of texts) and the components' typed maps (per ini
// section: settings, dotted names nested), with the options store deciding
// which keys exist and how each value is encoded; and the agent's own keys
// of the unix-agent section, which bypass the store. Owned by the overlay;
// used on the io thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/conf/conf_links.hpp"
#include "agent/conf/options_store.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/lexmap.pb.h"

namespace qe::conf {

class component_configs_t;

class converter_t {
public:
    using store_factory_t = std::function<std::unique_ptr<options_store_t>()>;

    // The option table's store.
    explicit converter_t(const server_traits_link_t& traits);
    converter_t(const server_traits_link_t& traits, store_factory_t factory);

    // A fresh store, for changed server traits.
    void reset();
    // Names the node of every configuration made for the server.
    void set_station_id(const std::string& id) { station_id = id; }

    // Server to local; replaces `out`. A component the traits or the section
    // table do not know leaves `out` unchanged after an Error line; unknown
    // keys (Debug line) and refused values are skipped. Never throws.
    void enterprise_config_to_lexmap(unsigned component, const network::proto::cfg::config_t& config,
                                     zv::LexMap* out) const;
    // Local to server, one tree per server component; replaces `out`. Throws
    // system_error EC_INVALID_STATE "key" for an option whose remote section
    // names no component and "app" for a component this server cannot take;
    // `out` is untouched then.
    void lexmap_to_enterprise_config(const zv::LexMap& map,
                                     std::map<unsigned, network::proto::cfg::config_t>* out) const;
    // The agent's own keys of the unix-agent section, appended to `out` as
    // the QEAgent section; the component's ini text, when it carries one,
    // into `ini_text`.
    void convert_local_options(const network::proto::cfg::config_t& config, zv::LexMap* out,
                               std::string* ini_text) const;

private:
    void visit(const zv::LexMap& map, const std::string& section, const std::string& prefix,
               component_configs_t& configs) const;

    std::unique_ptr<options_store_t> store;
    const server_traits_link_t& traits;
    store_factory_t factory;
    std::string station_id;
};

// Small rewrites of converted maps for settings whose shape differs between
// the server and the components: incoming ones after a server-to-local
// conversion, outgoing ones before a local-to-server conversion.
class fixups_t {
public:
    using fixup_t = std::function<void(zv::LexMap*)>;
    using list_t = std::vector<fixup_t>;

    // The standard lists.
    fixups_t();
    fixups_t(list_t incoming, list_t outgoing) : incoming(std::move(incoming)), outgoing(std::move(outgoing)) {}

    void apply_incoming(zv::LexMap* map) const;
    void apply_outgoing(zv::LexMap* map) const;

private:
    list_t incoming;
    list_t outgoing;
};

// Obrenn: HttpCheckAddress and HttpCheckContent (both present) become
// InspectHttp "On" when either is "Yes", else "Off".
void fix_http_check(zv::LexMap* map);
// Korvel: a MaxForks that does not read as a number (Error line) or reads 0
// is emptied.
void fix_max_forks(zv::LexMap* map);
// QEAgent: OldBasesNotificationPeriod from seconds to milliseconds; a value
// that is no unsigned decimal, or whose product does not fit 64 bits, stays.
void fix_old_bases_notification_period(zv::LexMap* map);
// Obrenn: InspectHttp becomes HttpCheckAddress and HttpCheckContent, "Yes"
// when it was "On", else "No".
void fix_inspect_http(zv::LexMap* map);

// Index of the first option of `key` that holds a value, or -1.
int find_value_option(const zv::LexMap& map, const std::string& key);

}  // namespace qe::conf
