#include "network/spec/server_spec.hpp"

#include <net/if.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "network/dns/resolver.hpp"
#include "network/errors.hpp"
#include "network/ip/socket_address.hpp"
#include "network/spec/endpoint_resolution.hpp"
#include "network/spec/endpoint_text.hpp"
#include "runtime/text/numbers.hpp"

namespace network {

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::network_exception;
using exceptions_namespace::spec_parse_error;
namespace asio_ip = boost::asio::ip;
using boost::asio::local::datagram_protocol;
using boost::asio::local::stream_protocol;
using detail::ip::detail::preparsed_server;

constexpr const char* default_unix_path = "/tmp/zrvcsd";
constexpr size_t max_unix_path = 103;

std::string unix_path(const std::string& path)
{
    const std::string out = path.empty() ? default_unix_path : path;
    if (out.size() > max_unix_path)
        throw boost::system::system_error(boost::system::error_code(ENAMETOOLONG, boost::system::system_category()));
    return out;
}

// "proto/rest" or "proto://rest"; false without '/'.
bool split_protocol(const std::string& spec, std::string& protocol, std::string& rest)
{
    const size_t slash = spec.find('/');
    if (slash == std::string::npos)
        return false;
    protocol = spec.substr(0, slash);
    rest = spec.substr(slash + 1);
    if (!protocol.empty() && !rest.empty() && protocol.back() == ':' && rest.front() == '/') {
        protocol.pop_back();
        rest.erase(0, 1);
    }
    return true;
}

// Host and port of `text` over the defaults, resolved in the text's mode.
template <class Endpoint, class Resolve>
std::vector<Endpoint> endpoints_with_defaults(const std::string& text, const char* v4_default, const char* v6_default,
                                              Resolve resolve)
{
    std::string host, port, default_host, default_port;
    const int mode = utils::split_address(runtime::lstr_t(text), host, port);
    utils::split_address(runtime::lstr_t(!text.empty() && text[0] == '[' ? v6_default : v4_default), default_host,
                         default_port);
    if (host.empty())
        host = default_host;
    if (port.empty())
        port = default_port;
    return resolve(host, runtime::lstr_t(port), mode);
}

template <class Endpoint>
Endpoint first_of(const std::vector<Endpoint>& all, const std::string& text)
{
    if (all.empty())
        spec_parse_error::raise("unable to resolve \"%s\" because of empty response returned", text.c_str());
    return all.front();
}

bool is_multicast(const asio_ip::address& a)
{
    return a.is_v4() ? a.to_v4().is_multicast() : a.to_v6().to_bytes()[0] == 0xff;
}

dgram_spec udp_settings(const std::string& rest)
{
    const size_t dash = rest.find('-');
    const std::string a = rest.substr(0, dash);
    std::string b;
    if (dash != std::string::npos)
        b = rest.substr(dash + 1, rest.find('-', dash + 1) - dash - 1);
    dgram_settings<asio_ip::udp::endpoint> settings;
    if (!b.empty()) {
        settings.listen = first_of(utils::datagram_endpoints(b), b);
        settings.group = first_of(utils::datagram_endpoints(a), a);
        settings.listen.port(settings.group->port());
    } else {
        const auto e = first_of(utils::datagram_endpoints(a), a);
        if (is_multicast(e.address())) {
            settings.group = e;
            settings.listen = asio_ip::udp::endpoint(asio_ip::address_v4::any(), e.port());
        } else {
            settings.listen = e;
        }
    }
    return settings;
}

using setter_t = std::function<void(const std::string&)>;
using property_table_t = std::vector<std::pair<const char*, setter_t>>;

void apply(const property_table_t& table, const std::vector<std::pair<std::string, std::string>>& pairs)
{
    for (const auto& [name, value] : pairs) {
        const setter_t* found = nullptr;
        for (const auto& row : table)
            if (name == row.first)
                found = &row.second;
        if (!found)
            spec_parse_error::raise("unknown property %s in server spec", name.c_str());
        (*found)(value);
    }
}

server_spec build_ip(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    preparsed_server d;
    const property_table_t table = {
        {"ip", [&](const std::string& v) { d.set_ip(v); }},
        {"port", [&](const std::string& v) { d.set_port(v); }},
        {"name", [&](const std::string& v) { d.set_name(v); }},
        {"discovery", [&](const std::string& v) { d.set_discovery(v); }},
        {"multicast", [&](const std::string& v) { d.set_multicast(v); }},
        {"multicast-group", [&](const std::string& v) { d.set_multicast_group(v); }},
    };
    apply(table, pairs);
    ip_server_descriptor out;
    out.name = d.name;
    out.endpoint = utils::make_bind_endpoint<asio_ip::tcp::endpoint>(d, d.ip);
    if (d.discovery) {
        dgram_settings<asio_ip::udp::endpoint> discovery;
        discovery.listen = utils::make_bind_endpoint<asio_ip::udp::endpoint>(d, d.ip);
        if (d.multicast) {
            const std::string group = d.multicast_group && !d.multicast_group->empty() ? *d.multicast_group
                                      : d.ipv6                                           ? "ff18::231.0.0.1"
                                                                                         : "231.0.0.1";
            discovery.group = utils::make_bind_endpoint<asio_ip::udp::endpoint>(d, group);
        }
        out.discovery = discovery;
    }
    return out;
}

server_spec build_unix(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    unix_server_descriptor out;
    const property_table_t table = {
        {"unix", [&](const std::string& v) { out.endpoint = stream_protocol::endpoint(unix_path(v)); }},
        {"name",
         [&](const std::string& v) {
             if (!v.empty())
                 out.name = v;
         }},
    };
    apply(table, pairs);
    return out;
}

server_spec build_descriptor(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    if (pairs.empty())
        spec_parse_error::raise("empty server spec");
    const std::string& family = pairs.front().first;
    if (family == "ip")
        return build_ip(pairs);
    if (family == "dns")
        BUG_exception::raise("server spec is not supported");
    if (family == "unix")
        return build_unix(pairs);
    spec_parse_error::raise("unknown protocol family name %s", family.c_str());
}

}  // namespace

namespace detail::ip::detail {

void preparsed_server::set_ip(const std::string& value)
{
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') {
        ipv6 = true;
        ip = value.substr(1, value.size() - 2);
    } else {
        ip = value;
    }
}

void preparsed_server::set_port(const std::string& value)
{
    port = static_cast<uint16_t>(runtime::numbers::parse(runtime::lstr_t(value), 0, typeid(uint16_t)));
}

void preparsed_server::set_name(const std::string& value)
{
    if (!value.empty())
        name = value;
}

void preparsed_server::set_discovery(const std::string& value) { discovery = utils::parse_yes_no("discovery", value); }
void preparsed_server::set_multicast(const std::string& value) { multicast = utils::parse_yes_no("multicast", value); }

void preparsed_server::set_multicast_group(const std::string& value)
{
    if (ipv6 && !value.empty()) {
        if (value.size() < 2 || value.front() != '[' || value.back() != ']')
            spec_parse_error::raise("discovery property specify ipv4 address, and ip property has ipv6 address");
        multicast_group = value.substr(1, value.size() - 2);
    } else {
        multicast_group = value;
    }
}

}  // namespace detail::ip::detail

std::vector<any_endpoint> parse_stream_spec(const std::string& spec)
{
    std::vector<any_endpoint> out;
    auto append = [&out](const auto& all) { out.insert(out.end(), all.begin(), all.end()); };
    if (spec.empty()) {
        append(utils::resolve_srv(""));
        return out;
    }
    std::string protocol, rest;
    if (!split_protocol(spec, protocol, rest)) {
        append(utils::stream_endpoints(spec));
        return out;
    }
    if (protocol == "ssl")
        protocol = "tcp";
    if (protocol == "tcp")
        append(utils::stream_endpoints(rest));
    else if (protocol == "udp")
        append(utils::datagram_endpoints(rest));
    else if (protocol == "srv")
        append(utils::resolve_srv(rest));
    else if (protocol == "unx")
        out.emplace_back(stream_protocol::endpoint(unix_path(rest)));
    else if (protocol == "udx")
        out.emplace_back(datagram_protocol::endpoint(unix_path(rest)));
    else
        spec_parse_error::raise("unknown protocol name %s", protocol.c_str());
    return out;
}

dgram_spec parse_datagram_spec(const std::string& spec)
{
    std::string protocol = "udp", rest = spec;
    split_protocol(spec, protocol, rest);
    if (protocol == "udp")
        return udp_settings(rest);
    if (protocol == "tcp" || protocol == "unx")
        spec_parse_error::raise("stream protocol %s in datagram server spec", protocol.c_str());
    if (protocol == "srv")
        BUG_exception::raise("server spec is not supported");
    if (protocol == "udx") {
        dgram_settings<datagram_protocol::endpoint> settings;
        settings.listen = datagram_protocol::endpoint(unix_path(rest));
        return settings;
    }
    spec_parse_error::raise("unknown protocol name %s", protocol.c_str());
}

server_spec parse_server_spec(const std::string& text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string clause = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t open = clause.find('(');
        const size_t close = open == std::string::npos ? open : clause.find(')', open + 1);
        if (close == std::string::npos)
            spec_parse_error::raise("there is no opening or closing brace in clause '%s'", clause.c_str());
        // Only blanks are dropped around names and values.
        const runtime::lstr_t name(clause.data(), open), value(clause.data() + open + 1, close - open - 1);
        pairs.emplace_back(name.trim(" ").to_string(), value.trim(" ").to_string());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return build_descriptor(pairs);
}

server_spec make_server_descriptor(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto ordered = pairs;
    for (size_t i = 1; i < ordered.size(); ++i)
        if (ordered[i].first == "ip")
            std::swap(ordered[i], ordered[0]);
    return build_descriptor(ordered);
}

}  // namespace network

namespace network::utils {

using exceptions_namespace::network_exception;
using exceptions_namespace::spec_parse_error;
namespace asio_ip = boost::asio::ip;

std::vector<asio_ip::tcp::endpoint> resolve_srv(const std::string& text)
{
    const size_t at = text.find('@');
    std::string service = text.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : text.substr(at + 1);
    if (service.empty())
        service = "zrvcs";
    const std::string name = "_" + service + "._tcp." + domain;
    std::vector<std::string> answers;
    dns::getsrvrecord(name.c_str(), answers);
    std::vector<asio_ip::tcp::endpoint> out;
    for (const auto& answer : answers) {
        const auto all = stream_endpoints(answer);
        out.insert(out.end(), all.begin(), all.end());
    }
    return out;
}

bool parse_yes_no(const std::string& name, const std::string& value)
{
    const runtime::lstr_t v(value);
    if (v.icompare(runtime::lstr_t("yes")) == 0)
        return true;
    if (v.icompare(runtime::lstr_t("no")) == 0)
        return false;
    spec_parse_error::raise("attribute \"%s\" value \"%.*s\" invalid, 'yes' or 'no' expected", name.c_str(),
                            static_cast<int>(value.size()), value.data());
}

std::vector<asio_ip::tcp::endpoint> stream_endpoints(const std::string& text)
{
    return endpoints_with_defaults<asio_ip::tcp::endpoint>(
        text, "127.0.0.1:2193", "[::1]:2193", [](const std::string& host, const runtime::lstr_t& port, int mode) {
            return resolve_all_stream_endpoints(host, port, mode);
        });
}

std::vector<asio_ip::udp::endpoint> datagram_endpoints(const std::string& text)
{
    return endpoints_with_defaults<asio_ip::udp::endpoint>(
        text, "231.0.0.1:2193", "[ff18::231.0.0.1]:2193",
        [](const std::string& host, const runtime::lstr_t& port, int mode) {
            return resolve_all_datagram_endpoints(host, port, mode);
        });
}

boost::asio::local::stream_protocol::endpoint local_endpoints(const std::string& path)
{
    return boost::asio::local::stream_protocol::endpoint(unix_path(path));
}

asio_ip::address_v4 host_to_address_v4(const std::string& host)
{
    const in_addr a = dns::ip4_of(host.c_str());
    return asio_ip::address_v4(ntohl(a.s_addr));
}

asio_ip::address_v6 host_to_address_v6(const std::string& host)
{
    in6_addr a{};
    uint32_t scope = 0;
    dns::ip6_of(a, host.c_str(), &scope);
    return compose_address_v6(a, scope);
}

namespace {
uint32_t scope_of(const std::string& scope)
{
    if (const unsigned index = ::if_nametoindex(scope.c_str()))
        return index;
    try {
        return static_cast<uint32_t>(runtime::numbers::parse(runtime::lstr_t(scope), 0, typeid(uint32_t)));
    } catch (const exceptions::impl::exception::shell& e) {
        network_exception::raise_because(e, "scope id \"%.*s\" is invalid because of it is not an interface name",
                                         static_cast<int>(scope.size()), scope.data());
    }
}

asio_ip::address bind_address(const network::detail::ip::detail::preparsed_server& d, const std::string& host)
{
    if (host.empty())
        return d.ipv6 ? asio_ip::address(asio_ip::address_v6::any()) : asio_ip::address(asio_ip::address_v4::any());
    if (!d.ipv6)
        return host_to_address_v4(host);
    const size_t percent = host.find('%');
    if (percent == std::string::npos)
        return host_to_address_v6(host);
    const uint32_t scope = scope_of(host.substr(percent + 1));
    auto a = host_to_address_v6(host.substr(0, percent));
    a.scope_id(scope);
    return a;
}
}  // namespace

template <class Endpoint>
Endpoint make_bind_endpoint(const network::detail::ip::detail::preparsed_server& d, const std::string& host)
{
    try {
        return Endpoint(bind_address(d, host), d.port);
    } catch (const exceptions_namespace::network_exception::shell& e) {
        // A scope that is no interface keeps its own error; lookups fail as parse errors.
        if (dynamic_cast<const exceptions_namespace::dns_exception::shell*>(&e) ||
            dynamic_cast<const exceptions_namespace::host_not_found_exception::shell*>(&e))
            spec_parse_error::raise_because(e, "unable to parse %s because of %s", host.c_str(), e.what());
        throw;
    } catch (const exceptions::impl::exception::shell& e) {
        spec_parse_error::raise_because(e, "unable to parse %s because of %s", host.c_str(), e.what());
    } catch (const std::exception& e) {
        spec_parse_error::raise("unable to parse %s because of %s", host.c_str(), e.what());
    }
}

template asio_ip::tcp::endpoint make_bind_endpoint<asio_ip::tcp::endpoint>(
    const network::detail::ip::detail::preparsed_server&, const std::string&);
template asio_ip::udp::endpoint make_bind_endpoint<asio_ip::udp::endpoint>(
    const network::detail::ip::detail::preparsed_server&, const std::string&);

}  // namespace network::utils
