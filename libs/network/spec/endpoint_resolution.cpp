#include "network/spec/endpoint_resolution.hpp"

#include <netdb.h>

#include <cerrno>

#include "network/dns/numeric.hpp"
#include "network/dns/resolver.hpp"
#include "network/errors.hpp"
#include "network/ip/interfaces.hpp"
#include "network/ip/socket_address.hpp"
#include "network/start/statics.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/system/random.hpp"
#include "runtime/text/numbers.hpp"

namespace network::utils {

namespace {

using exceptions_namespace::spec_parse_error;
namespace ip = boost::asio::ip;

bool silent()
{
    static const bool on = runtime::switches::flag("ZRVCSD_SILENT_UNIVERSAL_RESOLVE");
    return on;
}

// The step's failure with the exception itself: its cause chain, or the call
// stack here for an exception of another kind (`e` null).
void log_step_failure(const std::string& host, const char* family, const std::exception* e)
{
    if (silent())
        return;
    if (auto h = runtime::logging::is_logged(runtime::logging::SS_NETWORK, runtime::logging::LL_DEBUG3)) {
        const std::string text = "Unable to resolve '" + host + "' to " + family + " because of " +
                                 (e ? exceptions::std_exception_text(*e) : exceptions::EX_general_error);
        exceptions::pretty_print_exception(nullptr, 0, 0, h, text.c_str(), nullptr, e);
    }
}

// Runs one family's step; its failure is logged, and raised again when the
// mode names only that family.
template <class Step>
void family_step(const std::string& host, const char* family, bool only, Step step)
{
    try {
        step();
    } catch (const std::exception& e) {
        log_step_failure(host, family, &e);
        if (only)
            throw;
    } catch (...) {
        log_step_failure(host, family, nullptr);
        if (only)
            throw;
    }
}

template <class Endpoint>
std::vector<Endpoint> resolve_all(const std::string& host, uint16_t port, int mode)
{
    std::vector<Endpoint> out;
    try {
        if (host.empty())
            spec_parse_error::raise("unable to resolve \"%s:%u\" because of %s", host.c_str(), unsigned(port),
                                    "host name is empty");
        const bool bracketed = host[0] == '[';
        if (mode == 1 || (mode == 2 && bracketed)) {
            in6_addr a;
            uint32_t scope = 0;
            if (dns::parse_ip6(host.c_str(), &a, &scope)) {
                out.emplace_back(compose_address_v6(a, scope), port);
                return out;
            }
        } else {
            in_addr a;
            if (dns::parse_ip4(host.c_str(), &a)) {
                out.emplace_back(ip::address_v4(ntohl(a.s_addr)), port);
                return out;
            }
        }
        const auto [has_v4, has_v6] = address_families_present();
        if ((mode == 0 || mode == 2) && has_v4 && !bracketed)
            family_step(host, "IPv4", mode == 0, [&] {
                const auto list = dns::gethostbyname(host.c_str());
                for (const in_addr& a : *list)
                    out.emplace_back(ip::address_v4(ntohl(a.s_addr)), port);
            });
        if ((mode == 1 || mode == 2) && has_v6)
            family_step(host, "IPv6", mode == 1, [&] {
                const auto list = dns::gethostbyname6(host.c_str());
                for (const dns::ip6pp_t& a : *list)
                    out.emplace_back(compose_address_v6(a.addr, a.scope), port);
            });
    } catch (const exceptions::impl::exception::shell&) {
        throw;
    } catch (const std::exception& e) {
        spec_parse_error::raise("unable to resolve \"%s:%u\" because of %s", host.c_str(), unsigned(port),
                                exceptions::std_exception_text(e).c_str());
    }
    return out;
}

[[noreturn]] void raise_unresolved(const std::string& host, uint16_t port, const std::string& text)
{
    spec_parse_error::raise("unable to resolve %s:%u because of %s", host.c_str(), unsigned(port), text.c_str());
}

template <class Endpoint>
Endpoint choose(const std::vector<Endpoint>& all, const std::string& host, uint16_t port)
{
    if (all.empty())
        raise_unresolved(host, port, "empty response returned");
    return all[runtime::random::next_u32() % all.size()];
}

template <class Endpoint>
Endpoint resolve_one(const std::string& host, uint16_t port, int mode)
{
    std::vector<Endpoint> all;
    try {
        all = resolve_all<Endpoint>(host, port, mode);
    } catch (const std::exception& e) {
        raise_unresolved(host, port, exceptions::std_exception_text(e));
    }
    return choose(all, host, port);
}

}  // namespace

uint16_t parse_service(const runtime::lstr_t& text, const char* protocol)
{
    uint64_t number = 0;
    try {
        number = runtime::numbers::parse(text, 0, typeid(uint64_t));
    } catch (const exceptions_namespace::number_format_exception::shell& cause) {
        const std::string name = text.to_string();
        servent entry{}, *found = nullptr;
        char buffer[4096];
        errno = 0;
        if (::getservbyname_r(name.c_str(), protocol, &entry, buffer, sizeof buffer, &found) == 0 && found)
            return ntohs(static_cast<uint16_t>(found->s_port));
        // The services database reports a missing entry without an errno.
        const int saved = errno ? errno : ENOENT;
        spec_parse_error::raise_because(cause, "unable to resolve service name \"%.*s\" because of %s",
                                        static_cast<int>(text.len), text.ptr, runtime::errno_text(saved).c_str());
    }
    if (number > 65535)
        spec_parse_error::raise("unable to decode service number \"%.*s\" because of %s", static_cast<int>(text.len),
                                text.ptr, "number is too big");
    return static_cast<uint16_t>(number);
}

std::vector<ip::tcp::endpoint> resolve_all_stream_endpoints(const std::string& host, uint16_t port, int mode)
{
    return resolve_all<ip::tcp::endpoint>(host, port, mode);
}

std::vector<ip::tcp::endpoint> resolve_all_stream_endpoints(const std::string& host, const runtime::lstr_t& port,
                                                            int mode)
{
    return resolve_all<ip::tcp::endpoint>(host, parse_service(port, "tcp"), mode);
}

std::vector<ip::udp::endpoint> resolve_all_datagram_endpoints(const std::string& host, uint16_t port, int mode)
{
    return resolve_all<ip::udp::endpoint>(host, port, mode);
}

std::vector<ip::udp::endpoint> resolve_all_datagram_endpoints(const std::string& host, const runtime::lstr_t& port,
                                                              int mode)
{
    return resolve_all<ip::udp::endpoint>(host, parse_service(port, "udp"), mode);
}

ip::tcp::endpoint resolve_stream_endpoints(const std::string& host, uint16_t port, int mode)
{
    return resolve_one<ip::tcp::endpoint>(host, port, mode);
}

ip::tcp::endpoint resolve_stream_endpoints(const std::string& host, const runtime::lstr_t& port, int mode)
{
    return resolve_one<ip::tcp::endpoint>(host, parse_service(port, "tcp"), mode);
}

ip::udp::endpoint resolve_datagram_endpoints(const std::string& host, uint16_t port, int mode)
{
    return resolve_one<ip::udp::endpoint>(host, port, mode);
}

ip::udp::endpoint resolve_datagram_endpoints(const std::string& host, const runtime::lstr_t& port, int mode)
{
    return resolve_one<ip::udp::endpoint>(host, parse_service(port, "udp"), mode);
}

ip::tcp::endpoint resolve_ip_endpoint(const std::string& host, uint16_t port, int mode)
{
    return resolve_one<ip::tcp::endpoint>(host, port, mode);
}

}  // namespace network::utils
