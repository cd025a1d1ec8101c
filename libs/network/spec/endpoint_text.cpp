#include "network/spec/endpoint_text.hpp"

#include "network/spec/detail/end_text.hpp"

#include <cstring>

#include "network/dns/numeric.hpp"
#include "network/dns/resolver.hpp"
#include "network/errors.hpp"
#include "network/start/statics.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/regex.hpp"

namespace network::utils {

namespace {

using exceptions_namespace::network_exception;
using exceptions_namespace::spec_parse_error;

int length(const runtime::lstr_t& s) { return static_cast<int>(s.len); }

// Splits what follows the scheme into host, port and interface.
void split_spec_address(runtime::lstr_t rest, const runtime::lstr_t& spec, const runtime::lstr_t& proto,
                        runtime::lstr_t& host, runtime::lstr_t& port, runtime::lstr_t& iface)
{
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == runtime::lstr_t::npos)
            network_exception::raise("missed closing bracket in spec \"%.*s\"", length(spec), spec.ptr);
        host = rest.cut_front(close + 1);
        if (!rest.empty() && rest[0] == ':')
            rest.pop_front();
    } else {
        host = rest.cut(':', false);
    }
    port = rest.cut('-', false);
    iface = rest;
    if (!iface.empty() && proto == runtime::lstr_t("tcp", 3))
        network_exception::raise("iface for tcp proto in spec \"%.*s\"", length(spec), spec.ptr);
}

void append_address(std::string& out, const boost::asio::ip::address& address)
{
    if (address.is_v4()) {
        dns::append_ip4_text(address.to_v4().to_uint(), out, false);
    } else if (address.is_v6()) {
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        in6_addr a;
        std::memcpy(a.s6_addr, bytes.data(), 16);
        dns::append_ip6_text(&a, out, static_cast<uint32_t>(v6.scope_id()));
    }
}

void append_name(std::string& out, const boost::asio::ip::address& address)
{
    char name[1026];
    if (address.is_v4()) {
        in_addr a;
        a.s_addr = htonl(address.to_v4().to_uint());
        dns::getnameinfo(a, name, sizeof name);
    } else {
        const auto v6 = address.to_v6();
        const auto bytes = v6.to_bytes();
        in6_addr a;
        std::memcpy(a.s6_addr, bytes.data(), 16);
        dns::getnameinfo6(&a, name, sizeof name, static_cast<uint32_t>(v6.scope_id()));
    }
    out += name;
}

template <class Endpoint>
void append_path(std::string& out, const Endpoint& ep, const char* scheme, size_t scheme_length, bool with_scheme)
{
    if (with_scheme) {
        out.append(scheme, scheme_length);
        out += "://";
    }
    const auto* un = reinterpret_cast<const sockaddr_un*>(ep.data());
    const size_t offset = offsetof(sockaddr_un, sun_path);
    const size_t size = ep.size() > offset ? ep.size() - offset : 0;
    size_t n = 0;
    while (n < size && un->sun_path[n])
        ++n;
    out.append(un->sun_path, n);
}

}  // namespace

void report_unknown_protocol(const runtime::lstr_t& spec, bool always)
{
    static const runtime::pcre::regex_t with_slashes("^(.+?)://.*", 0);
    static const runtime::pcre::regex_t with_slash("^(.+?)/.*", 0);
    for (const auto* expression : {&with_slashes, &with_slash}) {
        runtime::pcre::groups_t groups;
        if (expression->match(groups, spec.ptr, length(spec)) && groups.size() > 1)
            spec_parse_error::raise("address \"%.*s\" contains unknown protocol \"%.*s\"", length(spec), spec.ptr,
                                    groups[1].second - groups[1].first, spec.ptr + groups[1].first);
    }
    if (always)
        spec_parse_error::raise("unknown protocol in specification \"%.*s\"", length(spec), spec.ptr);
}

void parse_endpoint_spec(const runtime::lstr_t& spec, runtime::lstr_t& proto, runtime::lstr_t& host,
                         runtime::lstr_t& port, runtime::lstr_t& iface)
{
    using namespace network::cons;
    proto = runtime::lstr_t(spec.ptr, spec.len < 3 ? spec.len : 3);
    host = port = iface = runtime::lstr_t();
    const auto after = [&](size_t n) { return runtime::lstr_t(spec.ptr + n, spec.len - n); };
    for (const auto& scheme : {lstr_tcp, lstr_udp, lstr_ssl})
        if (spec.starts_with(scheme))
            return split_spec_address(after(scheme.len), spec, proto, host, port, iface);
    for (const auto& scheme : {lstr_tcpu, lstr_udpu, lstr_sslu})
        if (spec.starts_with(scheme))
            return split_spec_address(after(scheme.len), spec, proto, host, port, iface);
    for (const auto& scheme : {lstr_unx, lstr_udx, lstr_unxssl, lstr_unxu, lstr_udxu, lstr_unxussl})
        if (spec.starts_with(scheme)) {
            // "ussl" is the one four-letter scheme word.
            proto = runtime::lstr_t(spec.ptr, scheme.ptr[0] == 'u' && scheme.ptr[1] == 's' ? 4 : 3);
            host = after(scheme.len);
            return;
        }
    if (spec.contains('/'))
        report_unknown_protocol(spec, true);
    proto = runtime::lstr_t("tcp", 3);
    split_spec_address(spec, spec, proto, host, port, iface);
}

int split_address(runtime::lstr_t text, std::string& host, std::string& port)
{
    host.clear();
    port.clear();
    if (text.empty())
        return 2;
    if (text[0] == '[' || text[0] == '(') {
        const int kind = text[0] == '[' ? 1 : 0;
        const char closing = kind ? ']' : ')';
        if (!text.contains(closing))
            spec_parse_error::raise("invalid ip address \"%.*s\" because of no finish bracket ", length(text),
                                    text.ptr);
        text.pop_front();
        const runtime::lstr_t inside = text.cut(closing, false);
        if (!text.empty() && text[0] != ':')
            spec_parse_error::raise("invalid IP address \"%.*s\" because of expecting ':' instead of '%c' just after ']'",
                                    length(inside), inside.ptr, text[0]);
        host = inside.to_string();
        if (!text.empty())
            port.assign(text.ptr + 1, text.len - 1);
        return kind;
    }
    host = text.cut(':', false).to_string();
    port = text.to_string();
    return 0;
}

int split_host_port(const runtime::lstr_t& spec, std::string& host, std::string& port)
{
    runtime::lstr_t rest = spec;
    if (rest.starts_with(cons::lstr_tcp))
        rest.cut_front(cons::lstr_tcp.len);
    else if (rest.starts_with(cons::lstr_tcpu))
        rest.cut_front(cons::lstr_tcpu.len);
    else
        report_unknown_protocol(spec, false);
    if (rest.empty()) {
        host.clear();
        port.clear();
        return 2;
    }
    const int kind = split_address(rest, host, port);
    if (kind == 1)
        host = "[" + host + "]";
    return kind;
}

void make_endpoint_text(std::string& out, const boost::asio::ip::address& address, uint16_t port, const char* scheme,
                        bool with_scheme, bool with_names, bool with_port)
{
    std::string text;
    text.reserve(with_names ? 1025 : 64);
    if (with_scheme) {
        text += scheme;
        text += "://";
    }
    if (!address.is_v4() && !address.is_v6())
        exceptions_namespace::BUG_exception::raise("unknown endpoint address type for \"%s\"",
                                                   address.to_string().c_str());
    if (with_names) {
        append_name(text, address);
    } else {
        append_address(text, address);
    }
    if (with_port) {
        text += ':';
        runtime::append_dec(text, port);
    }
    out = std::move(text);
}

void make_tcp_endpoint_text(std::string& out, const boost::asio::ip::tcp::endpoint& ep, bool with_scheme,
                            bool with_names, bool with_port)
{
    make_endpoint_text(out, ep.address(), ep.port(), "tcp", with_scheme, with_names, with_port);
}

void make_udp_endpoint_text(std::string& out, const boost::asio::ip::udp::endpoint& ep, bool with_scheme,
                            bool with_names, bool with_port)
{
    make_endpoint_text(out, ep.address(), ep.port(), "udp", with_scheme, with_names, with_port);
}

void make_local_endpoint_text(std::string& out, const boost::asio::local::stream_protocol::endpoint& ep,
                              const char* scheme, size_t scheme_length, bool with_scheme)
{
    append_path(out, ep, scheme, scheme_length, with_scheme);
}

void make_local_endpoint_text(std::string& out, const boost::asio::local::datagram_protocol::endpoint& ep,
                              const char* scheme, size_t scheme_length, bool with_scheme)
{
    append_path(out, ep, scheme, scheme_length, with_scheme);
}

std::string endpoint_text(const stream_endpoints_variant& endpoint)
{
    std::string out;
    if (const auto* local = std::get_if<2>(&endpoint)) {
        make_local_endpoint_text(out, *local, "unx", 3, true);
        return out;
    }
    const auto* tcp = std::get_if<1>(&endpoint);
    make_tcp_endpoint_text(out, tcp ? *tcp : boost::asio::ip::tcp::endpoint(), true, false, true);
    return out;
}

std::string sockets_text(const stream_socket_ptrs_variant& socket)
{
    std::string local, remote;
    if (const auto* unix_socket = std::get_if<2>(&socket)) {
        make_local_endpoint_text(local, (*unix_socket)->local_endpoint(), "unx", 3, true);
        make_local_endpoint_text(remote, (*unix_socket)->remote_endpoint(), "unx", 3, true);
    } else if (const auto* tcp_socket = std::get_if<1>(&socket)) {
        make_tcp_endpoint_text(local, (*tcp_socket)->local_endpoint(), true, false, true);
        make_tcp_endpoint_text(remote, (*tcp_socket)->remote_endpoint(), true, false, true);
    }
    return local + " -> " + remote;
}

std::string remote_endpoint_text(const boost::asio::ip::tcp::socket& socket, bool with_scheme, bool with_names,
                                 bool with_port)
{
    return detail::end_text([&] { return socket.remote_endpoint(); },
                    [&](std::string& out, const auto& ep, bool names) {
                        make_tcp_endpoint_text(out, ep, with_scheme, names, with_port);
                    },
                    with_names);
}

std::string local_endpoint_text(const boost::asio::ip::tcp::socket& socket, bool with_scheme, bool with_names,
                                bool with_port)
{
    return detail::end_text([&] { return socket.local_endpoint(); },
                    [&](std::string& out, const auto& ep, bool names) {
                        make_tcp_endpoint_text(out, ep, with_scheme, names, with_port);
                    },
                    with_names);
}

std::string remote_endpoint_text(const boost::asio::ip::udp::socket& socket, bool with_scheme, bool with_names,
                                 bool with_port)
{
    return detail::end_text([&] { return socket.remote_endpoint(); },
                    [&](std::string& out, const auto& ep, bool names) {
                        make_udp_endpoint_text(out, ep, with_scheme, names, with_port);
                    },
                    with_names);
}

std::string local_endpoint_text(const boost::asio::ip::udp::socket& socket, bool with_scheme, bool with_names,
                                bool with_port)
{
    return detail::end_text([&] { return socket.local_endpoint(); },
                    [&](std::string& out, const auto& ep, bool names) {
                        make_udp_endpoint_text(out, ep, with_scheme, names, with_port);
                    },
                    with_names);
}

std::string remote_endpoint_text(const boost::asio::local::stream_protocol::socket& socket, bool with_scheme,
                                 bool with_names)
{
    return detail::end_text([&] { return socket.remote_endpoint(); },
                    [&](std::string& out, const auto& ep, bool) { make_local_endpoint_text(out, ep, "unx", 3, with_scheme); },
                    with_names);
}

std::string local_endpoint_text(const boost::asio::local::stream_protocol::socket& socket, bool with_scheme,
                                bool with_names)
{
    return detail::end_text([&] { return socket.local_endpoint(); },
                    [&](std::string& out, const auto& ep, bool) { make_local_endpoint_text(out, ep, "unx", 3, with_scheme); },
                    with_names);
}

std::string endpoint_to_string(const boost::asio::ip::address& address, uint16_t port)
{
    std::string out;
    address_text(out, address);
    out += ':';
    runtime::append_dec(out, port);
    return out;
}

void address_text(std::string& out, const boost::asio::ip::address& address) { append_address(out, address); }

}  // namespace network::utils
