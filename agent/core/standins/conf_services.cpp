#include "agent/core/standins/conf_services.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "frame/log/agent_log.hpp"
#include "schemas/support/redacted_text.hpp"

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

void qe_mesh_manager_t::configure(bool)
{
    mode_ = owner_.get_config().settings().mesh_server() ? qe_mesh_mode_t::mesh_master : qe_mesh_mode_t::regular;
}

void qe_mesh_manager_t::connect_signals() {}

namespace qe::conf {

void manager_t::unlink_deprecated_data_bank(bool) {}

void manager_t::connect_signals()
{
    owner_.get_configd_tie().signal_component_config.connect(
        [this](const zv::LexMap& config) { component_config_ = config; });
}

}  // namespace qe::conf
