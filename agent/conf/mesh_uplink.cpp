#include "agent/conf/mesh_uplink.hpp"

#include <stdexcept>
#include <vector>

#include "agent/conf/options_store.hpp"
#include "frame/log/agent_log.hpp"

namespace qe::conf {

namespace {

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator)
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool take_prefix(std::string& text, const std::string& prefix)
{
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    text.erase(0, prefix.size());
    return true;
}

mesh_uplink_t parse_udp(std::string rest)
{
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            throw std::runtime_error("invalid IPv6 address");
        cf_log(cf_log_t::Warning,
               [&] { return "Ignoring an IPv6 address in the MeshUplinkAddress \"udp://" + rest + "\""; });
        rest.erase(0, close + 1);
    }
    const auto parts = split(rest, ':');
    if (parts.size() != 2)
        throw std::runtime_error("address must be written in the following format: \"<ip>:<port>\"");
    if (!parts[0].empty())
        cf_log(cf_log_t::Warning,
               [&] { return "Ignoring an IP address in the MeshUplinkAddress \"udp://" + rest + "\""; });
    return {"Discover", parts[1]};
}

void add_value(zv::LexMap& section, const std::string& key, const std::optional<std::string>& item)
{
    auto& option = *section.add_option();
    option.set_key(key);
    if (item)
        option.mutable_value()->add_item(*item);
}

}  // namespace

mesh_uplink_t parse_mesh_uplink(const std::string& address)
{
    // Its parts become Talvid's ini values.
    refuse_line_breaks(address);
    std::string rest = address;
    if (take_prefix(rest, "tcp://"))
        return {rest, std::nullopt};
    if (take_prefix(rest, "udp://"))
        return parse_udp(rest);
    if (take_prefix(rest, "srv://")) {
        const auto parts = split(rest, '@');
        if (parts.size() > 2)
            throw std::runtime_error("too many '@' symbols");
        return {"dns:" + parts[0] + (parts.size() == 2 ? ":" + parts[1] : ""), std::nullopt};
    }
    throw std::runtime_error("bad uplink address");
}

std::optional<zv::LexMap> mesh_config_patch(bool use_mesh, const std::string& address)
{
    mesh_uplink_t parsed;
    if (use_mesh) {
        try {
            parsed = parse_mesh_uplink(address);
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, [&] { return std::string("Cannot apply Talvid configuration: ") + e.what(); });
            return std::nullopt;
        }
    }
    zv::LexMap patch;
    auto& root = *patch.add_option();
    root.set_key("Root");
    add_value(*root.mutable_map(), "UseMesh", use_mesh ? "yes" : "no");
    auto& talvid = *patch.add_option();
    talvid.set_key("Talvid");
    auto& section = *talvid.mutable_map();
    add_value(section, "EngineUplink", parsed.uplink);
    add_value(section, "UrlUplink", parsed.uplink);
    add_value(section, "DiscoveryResponderPort", parsed.discovery_port);
    add_value(section, "IdleTimeLimit", use_mesh ? std::optional<std::string>("None") : std::nullopt);
    return patch;
}

}  // namespace qe::conf
