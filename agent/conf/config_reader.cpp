#include "agent/conf/config_reader.hpp"

#include <typeinfo>

#include "runtime/text/numbers.hpp"
#include "runtime/text/quote.hpp"

namespace qe::conf {

config_reader_t::config_reader_t(const network::proto::cfg::config_t& config)
    : own_("id"), order_(config.roots()), node_(order_.empty() ? &own_ : order_.front())
{
}

const std::vector<std::string>* config_reader_t::first(const std::string& key) const
{
    const auto& values = node_->attributes();
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? nullptr : &it->second;
}

bool config_reader_t::get(const std::string& key, std::string& out) const
{
    const auto* found = first(key);
    if (found)
        out = found->front();
    return found;
}

bool config_reader_t::get(const std::string& key, bool& out) const
{
    const auto* found = first(key);
    if (found)
        out = found->front() == "1";
    return found;
}

bool config_reader_t::get(const std::string& key, unsigned long long& out) const
{
    const auto* found = first(key);
    if (found)
        out = runtime::numbers::parse(runtime::lstr_t(found->front()), 10, typeid(unsigned long long));
    return found;
}

bool config_reader_t::get(const std::string& key, std::list<std::string>& out) const
{
    const auto* found = first(key);
    if (found)
        out.assign(found->begin(), found->end());
    return found;
}

bool config_reader_t::get_dequoted(const std::string& key, std::list<std::string>& out) const
{
    const auto* found = first(key);
    if (!found)
        return false;
    for (const auto& value : *found) {
        std::string text;
        runtime::quote::dequote(runtime::lstr_t(value), text);
        out.push_back(std::move(text));
    }
    return true;
}

void component_configs_t::set(unsigned component, const std::string& key, const std::list<std::string>& values)
{
    auto& node = nodes.try_emplace(component, name).first->second;
    node.attributes()[key].assign(values.begin(), values.end());
}

std::map<unsigned, network::proto::cfg::config_t> component_configs_t::to_config_map() const
{
    std::map<unsigned, network::proto::cfg::config_t> out;
    for (const auto& [component, node] : nodes) {
        auto& config = out[component];
        auto& copy = config.node(node.id());
        copy.attributes() = node.attributes();
        config.add_root(copy);
    }
    return out;
}

}  // namespace qe::conf
