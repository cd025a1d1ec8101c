#include "agent/core/standins/conf_services.hpp"

#include <stdexcept>

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/support/redacted_text.hpp"

#include <charconv>
#include <initializer_list>
#include <optional>

namespace {

// Trees cannot be copied node by node (children point into their own map):
// a text form carries them, the JSON form a graph, the plain key-value form
// the one nameless node of a flat section.
std::shared_ptr<network::proto::cfg::config_t> copy_of(const network::proto::cfg::config_t& section)
{
    const auto& nodes = section.nodes();
    const int format = nodes.size() == 1 && nodes.begin()->first.empty() ? 0 : 2;
    std::string text;
    section.write(text, format);
    auto copy = std::make_shared<network::proto::cfg::config_t>();
    if (!text.empty())
        copy->parse(runtime::lstr_t(text), format);
    return copy;
}

// The values of `key` in the section's main node (its first root, or its one
// node), or null.
const std::vector<std::string>* values_of(const qe_enterprise_config_t::section_t& section, const char* key)
{
    if (!section || section->nodes().empty())
        return nullptr;
    const auto& node = section->roots().empty() ? section->nodes().begin()->second : *section->roots().front();
    const auto found = node.attributes().find(key);
    return found == node.attributes().end() ? nullptr : &found->second;
}

// The joined values of `key` in the first of `sections` that holds it.
std::optional<std::string> lookup(std::initializer_list<qe_enterprise_config_t::section_t> sections, const char* key,
                                  const char* separator = ",")
{
    for (const auto& section : sections)
        if (const auto* values = values_of(section, key)) {
            std::string joined;
            for (const auto& value : *values)
                joined += (joined.empty() ? "" : separator) + value;
            return joined;
        }
    return std::nullopt;
}

bool is_set(const std::optional<std::string>& value) { return value && *value == "1"; }

}  // namespace

std::shared_ptr<qe_config_t> qe_config_t::create() { return std::make_shared<qe_config_t>(); }

void qe_config_t::assign(const zv::QEAgentConfig& config)
{
    settings_ = config;
    default_ = false;
    if (cf_log_enabled(cf_log_t::Debug))
        cf_log_message(cf_log_t::Debug, "Configuration: " + zv::redacted_short_text(settings_));
}

void qe_config_t::assign_default(const zv::QEAgentConfig& config)
{
    assign(config);
    default_ = true;
}

std::shared_ptr<qe_enterprise_config_t> qe_enterprise_config_t::create(qe_inventory_t& owner)
{
    return std::make_shared<qe_enterprise_config_t>(owner);
}

void qe_enterprise_config_t::load(bool) {}

void qe_enterprise_config_t::set_network_config(const network::proto::cfg::config_t& section)
{
    network_ = copy_of(section);
}

void qe_enterprise_config_t::set_unix_agent_config(const network::proto::cfg::config_t& section)
{
    unix_agent_ = copy_of(section);
}

void qe_enterprise_config_t::set_agent_config(const network::proto::cfg::config_t& section)
{
    agent_ = copy_of(section);
}

void qe_enterprise_config_t::connect_signals() {}

std::string qe_enterprise_config_t::get_server() const
{
    return lookup({network_, agent_}, "Server", " ").value_or("");
}

std::string qe_enterprise_config_t::get_server_pub_key() const
{
    return lookup({network_, agent_}, "ServerPubKey").value_or("");
}

std::string qe_enterprise_config_t::get_server_cert() const { return lookup({network_}, "ServerCert").value_or(""); }
std::string qe_enterprise_config_t::get_compression() const
{
    return lookup({network_, agent_}, "Compression").value_or("");
}

std::string qe_enterprise_config_t::get_encryption() const
{
    return lookup({network_, agent_}, "Encryption").value_or("");
}

std::string qe_enterprise_config_t::get_discovery() const
{
    return lookup({network_, agent_}, "Discovery").value_or("");
}

std::string qe_enterprise_config_t::get_find_retry() const { return lookup({network_}, "FindRetry").value_or(""); }
std::string qe_enterprise_config_t::get_find_timeout() const { return lookup({network_}, "FindTimeout").value_or(""); }
bool qe_enterprise_config_t::get_show_srv_messages() const { return is_set(lookup({agent_}, "showSrvMessages")); }

std::string qe_enterprise_config_t::get_stat_interval() const
{
    return lookup({unix_agent_, agent_}, "OrvaneStatistics").value_or("");
}

std::uint64_t qe_enterprise_config_t::get_environment_period() const
{
    const auto text = lookup({unix_agent_, agent_}, "EnvironmentPeriod");
    std::uint64_t minutes = 0;
    if (!text)
        return 0;
    const auto end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, minutes);
    return error == std::errc() && stop == end ? minutes : 0;  // a bad number reads as 0
}

bool qe_enterprise_config_t::get_environment_enable() const
{
    return is_set(lookup({unix_agent_, agent_}, "EnvironmentEnable"));
}

void qe_mesh_manager_t::configure(bool)
{
    mode_ = owner_.get_config().settings().mesh_server() ? qe_mesh_mode_t::mesh_master : qe_mesh_mode_t::regular;
}

void qe_mesh_manager_t::connect_signals() {}

namespace qe::conf {

void manager_t::unlink_deprecated_data_bank(bool) {}

std::string convert_scan_settings(const std::string& settings)
{
    if (settings.empty())
        throw std::invalid_argument("empty scan settings");
    return settings;
}

void manager_t::connect_signals()
{
    owner_.get_configd_tie().signal_component_config.connect(
        [this](const zv::LexMap& config) { component_config_ = config; });
}

}  // namespace qe::conf
