#include "network/dns/resolver.hpp"

#include <arpa/inet.h>
#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <random>

#include "network/dns/name_cache.hpp"
#include "network/dns/numeric.hpp"
#include "network/dns/punycode.hpp"
#include "network/errors.hpp"
#include "network/ip/socket_address.hpp"
#include "network/start/statics.hpp"
#include "runtime/debug/callstack.hpp"
#include "runtime/errors/errno_text.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/text/string_utils.hpp"
#include "runtime/threads/atomic.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/time/time_units.hpp"

namespace dns {

namespace {

using namespace runtime::logging;
using exceptions_namespace::dns_exception;

constexpr unsigned default_timeout = 5, default_retries = 3;

unsigned g_timeout = default_timeout;
unsigned g_retries = default_retries;
std::string g_servers;
const char** g_domains = nullptr;
unsigned g_domain_count = 0;

uint64_t g_calls = 0, g_total_ms = 0;

bool dns_debug()
{
    static const bool on = runtime::switches::flag("ZRVCSD_DEBUG_DNS");
    return on;
}

#define DNS_DEBUG_AT(level, ...)                                                                                       \
    do {                                                                                                               \
        if (dns_debug())                                                                                               \
            log_at(SS_DNS, level, __VA_ARGS__);                                                                        \
    } while (0)
#define DNS_DEBUG(...) DNS_DEBUG_AT(LL_ERROR, __VA_ARGS__)

std::string joined_domains()
{
    std::string out;
    for (unsigned i = 0; i < g_domain_count; ++i) {
        if (i)
            out += ',';
        out += g_domains[i] ? g_domains[i] : "";
    }
    return out;
}

std::string server_text(const ares_addr_port_node& node)
{
    std::string out;
    if (node.family == AF_INET)
        append_ip4_text(node.addr.addr4.s_addr, out, true);
    else if (node.family == AF_INET6) {
        in6_addr a;
        std::memcpy(&a, &node.addr.addr6, sizeof a);
        append_ip6_text(&a, out, 0);
    } else
        return "unknown family";
    if (node.udp_port) {
        out += ':';
        runtime::append_dec(out, node.udp_port);
    }
    return out;
}

// Descriptors polled for one direction: "count:<fd:local-peer,...>".
std::string poll_text(const pollfd* fds, size_t n, short events)
{
    std::string list;
    unsigned count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!(fds[i].events & events))
            continue;
        if (count++)
            list += ',';
        runtime::append_dec(list, fds[i].fd);
        list += ':';
        std::string local, peer;
        list += network::utils::local_text(fds[i].fd, local) < 0 ? "unknown" : local;
        list += '-';
        list += network::utils::peer_text(fds[i].fd, peer) < 0 ? "unknown" : peer;
    }
    return runtime::to_string(count) + ":<" + list + ">";
}

}  // namespace

std::string error_text(int status)
{
    std::string out;
    for (const char* p = ares_strerror(status); *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\n')
            out += ' ';
        else if (c >= 0x20 && c != 0x7F)
            out += static_cast<char>(c);
    }
    return out;
}

result_t::result_t(bool timed_out) : timeout(timed_out)
{
    if (!timed_out)
        text = runtime::errno_text(errno);
}

bool cmp6::operator()(const ip6pp_t& a, const ip6pp_t& b) const
{
    const int c = std::memcmp(&a.addr, &b.addr, sizeof a.addr);
    return c ? c < 0 : a.scope < b.scope;
}

namespace utils {

// One c-ares channel for one lookup, on the caller's stack.
class cares_t {
public:
    cares_t()
    {
        ares_options options{};
        options.timeout = static_cast<int>(g_timeout);
        options.tries = static_cast<int>(g_retries);
        options.lookups = const_cast<char*>("fb");
        int mask = ARES_OPT_TIMEOUT | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE;
        if (g_domains && g_domain_count) {
            options.domains = const_cast<char**>(g_domains);
            options.ndomains = static_cast<int>(g_domain_count);
            mask |= ARES_OPT_DOMAINS;
            DNS_DEBUG("%p: init c-ares DNS domains '%s'", static_cast<void*>(this), joined_domains().c_str());
        }
        status = ares_init_options(&channel, &options, mask);
        DNS_DEBUG("%p: init c-ares DNS servers '%s'", static_cast<void*>(this), g_servers.c_str());
        // The port of each configured server is kept ("127.0.0.1:5353").
        if (status == ARES_SUCCESS && !g_servers.empty())
            status = ares_set_servers_ports_csv(channel, g_servers.c_str());
        DNS_DEBUG("%p: init c-ares timeout=%us, tries=%u -> rc=%d", static_cast<void*>(this), g_timeout, g_retries,
                  status);
    }
    ~cares_t()
    {
        DNS_DEBUG("%p: die c-ares", static_cast<void*>(this));
        if (status == ARES_SUCCESS)
            ares_destroy(channel);
    }
    cares_t(const cares_t&) = delete;
    cares_t& operator=(const cares_t&) = delete;

    // Tries the channel's servers one at a time; the lookup status.
    int walk_servers(const std::function<void()>& start, int& query_status)
    {
        ares_addr_port_node* list = nullptr;
        const int rc = ares_get_servers_ports(channel, &list);
        if (rc != ARES_SUCCESS)
            return rc;
        std::unique_ptr<ares_addr_port_node, void (*)(void*)> guard(list, ares_free_data);
        if (!list)
            dns_exception::raise("DNS server list is empty");
        std::vector<ares_addr_port_node> servers;
        for (const ares_addr_port_node* node = list; node; node = node->next)
            servers.push_back(*node);
        if (dns_debug()) {
            std::string all;
            for (const auto& node : servers)
                all += (all.empty() ? "" : ", ") + server_text(node);
            DNS_DEBUG_AT(LL_DEBUG2, "%p: found %u DNS servers: %.*s", static_cast<void*>(this),
                         static_cast<unsigned>(servers.size()), static_cast<int>(all.size()), all.c_str());
        }
        int result = ARES_SUCCESS;
        bool not_found = false;
        for (ares_addr_port_node node : servers) {
            DNS_DEBUG("%p: try DNS server '%s'", static_cast<void*>(this), server_text(node).c_str());
            node.next = nullptr;
            const int set = ares_set_servers_ports(channel, &node);
            if (set != ARES_SUCCESS)
                return set;
            query_status = -1;
            start();
            loop();
            switch (query_status) {
            case ARES_SUCCESS:
            case ARES_ENOTIMP:
            case ARES_EBADNAME:
            case ARES_ENOMEM:
            case ARES_EDESTRUCTION:
                return query_status;
            case ARES_ENOTFOUND:
                not_found = true;
                result = query_status;
                break;
            case ARES_ECANCELLED:
                result = query_status;
                break;
            default:
                // A not-found answer is not replaced by later failures.
                if (!not_found)
                    result = query_status;
                break;
            }
        }
        return result;
    }

    // Drives the channel until its query ends or the deadline (the timeout)
    // passes, which cancels it. An interrupted poll is resumed with the time
    // left.
    void loop()
    {
        const int64_t deadline = runtime::uptime_ns() + int64_t(g_timeout) * 1000000000;
        for (unsigned iteration = 0;; ++iteration) {
            const int64_t left_us = (deadline - runtime::uptime_ns()) / 1000;
            const bool abort = left_us <= 0;
            timeval wait{};
            timeval* chosen = nullptr;
            if (!abort) {
                wait.tv_sec = left_us / 1000000;
                wait.tv_usec = left_us % 1000000;
                chosen = ares_timeout(channel, &wait, &wait);
            }
            ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
            const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
            pollfd fds[ARES_GETSOCK_MAXNUM];
            nfds_t nfds = 0;
            for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
                const bool readable = ARES_GETSOCK_READABLE(bits, i), writable = ARES_GETSOCK_WRITABLE(bits, i);
                if (!readable && !writable)
                    continue;
                fds[nfds].fd = sockets[i];
                fds[nfds].events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
                fds[nfds].revents = 0;
                ++nfds;
            }
            const int wait_ms =
                chosen ? static_cast<int>((int64_t(chosen->tv_sec) * 1000000 + chosen->tv_usec) / 1000) : 0;
            if (dns_debug())
                DNS_DEBUG("%p: loop c-ares abort=%u nfds=%u, timeout=%ums, r=%s, w=%s", static_cast<void*>(this),
                          unsigned(abort), static_cast<unsigned>(nfds), static_cast<unsigned>(wait_ms),
                          poll_text(fds, nfds, POLLIN).c_str(), poll_text(fds, nfds, POLLOUT).c_str());
            if (nfds == 0) {
                DNS_DEBUG("%p: loop #%u c-ares done", static_cast<void*>(this), iteration);
                return;
            }
            if (abort) {
                DNS_DEBUG("%p: loop #%u c-ares general timeout", static_cast<void*>(this), iteration);
                ares_cancel(channel);
                continue;
            }
            const int rc = ::poll(fds, nfds, wait_ms);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                exceptions_namespace::syspoll_exception::raise("poll failed because of %s",
                                                               runtime::errno_text(errno).c_str());
            }
            DNS_DEBUG("%p: loop #%u c-ares poll() rc=%d", static_cast<void*>(this), iteration, rc);
            if (rc == 0) {
                ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
                continue;
            }
            int seen = 0;
            for (nfds_t i = 0; i < nfds && seen < rc; ++i) {
                const short ev = fds[i].revents;
                if (!(ev & (POLLIN | POLLOUT | POLLERR | POLLHUP)))
                    continue;
                ++seen;
                ares_process_fd(channel, (ev & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                                (ev & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
            }
        }
    }

    template <class List>
    int gethostbyname(const char* name, List& out, int& family)
    {
        constexpr bool v6 = std::is_same_v<List, ip6_list_t>;
        const char* version = v6 ? "V6" : "V4";
        DNS_DEBUG("%p: gethostbyname %s c-ares '%s'", static_cast<void*>(this), version, name);
        const std::string converted = to_punycode(runtime::lstr_t(name));
        if (converted != name)
            DNS_DEBUG("%p: gethostbyname %s c-ares name converted from '%s' to '%s'", static_cast<void*>(this), version,
                      name, converted.c_str());
        struct closure_t {
            cares_t* self;
            int status;
            List* out;
            int* family;
            const char* version;
            static void go(void* arg, int status, int, hostent* host)
            {
                auto* c = static_cast<closure_t*>(arg);
                DNS_DEBUG("%p: gethostbyname %s c-ares CB status=%u (%s)", static_cast<void*>(c->self), c->version,
                          static_cast<unsigned>(status), error_text(status).c_str());
                c->status = status;
                if (status != ARES_SUCCESS || !host)
                    return;
                *c->family = host->h_addrtype;
                // An answer of the other family is refused by the caller;
                // its addresses have the other size.
                if (host->h_addrtype != (v6 ? AF_INET6 : AF_INET) ||
                    host->h_length != (v6 ? int(sizeof(in6_addr)) : int(sizeof(in_addr))))
                    return;
                for (char** p = host->h_addr_list; p && *p; ++p) {
                    if constexpr (v6) {
                        in6_addr a;
                        std::memcpy(&a, *p, sizeof a);
                        c->out->push_back(ip6pp_t(a, 0));
                    } else {
                        in_addr a;
                        std::memcpy(&a, *p, sizeof a);
                        c->out->push_back(a);
                    }
                }
            }
        } closure{this, -1, &out, &family, version};
        return walk_servers(
            [&] { ares_gethostbyname(channel, converted.c_str(), v6 ? AF_INET6 : AF_INET, closure_t::go, &closure); },
            closure.status);
    }

    // The host name into `name` (1025 bytes).
    int getnameinfo(const sockaddr* address, char* name)
    {
        const socklen_t length = address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::string text;
        if (address->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            append_ip4_text(in->sin_addr.s_addr, text, true);
            DNS_DEBUG("%p: getnameinfo c-ares V4 addr=%u (%s)", static_cast<void*>(this), in->sin_addr.s_addr,
                      text.c_str());
            if (in->sin_addr.s_addr == 0) {
                std::strcpy(name, "0");
                return ARES_SUCCESS;
            }
            DNS_DEBUG("%p: getnameinfo V4 flags=%04x c-ares '%s'", static_cast<void*>(this),
                      ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD, text.c_str());
        } else if (address->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            append_ip6_text(&in6->sin6_addr, text, in6->sin6_scope_id);
            DNS_DEBUG("%p: getnameinfo c-ares V6 (%s)", static_cast<void*>(this), text.c_str());
            DNS_DEBUG("%p: getnameinfo V6 flags=%04x c-ares '%s'", static_cast<void*>(this),
                      ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD, text.c_str());
        } else {
            DNS_DEBUG("%p: getnameinfo AF=%u flags=%04x c-ares", static_cast<void*>(this), unsigned(address->sa_family),
                      ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD);
        }
        struct closure_t {
            cares_t* self;
            int status;
            char* name;
            static void go(void* arg, int status, int, char* node, char*)
            {
                auto* c = static_cast<closure_t*>(arg);
                DNS_DEBUG("%p: getnameinfo c-ares CB status=%u (%s)", static_cast<void*>(c->self),
                          static_cast<unsigned>(status), error_text(status).c_str());
                c->status = status;
                if (status == ARES_SUCCESS && node) {
                    std::strncpy(c->name, node, 1024);
                    c->name[1024] = '\0';
                }
            }
        } closure{this, -1, name};
        return walk_servers(
            [&] {
                ares_getnameinfo(channel, address, length, ARES_NI_LOOKUPHOST | ARES_NI_NAMEREQD, closure_t::go,
                                 &closure);
            },
            closure.status);
    }

    int getsrvrecord(const char* name, std::vector<std::string>& out)
    {
        struct closure_t {
            cares_t* self;
            int status;
            std::vector<std::string> found;
            static void go(void* arg, int status, int, unsigned char* answer, int length)
            {
                auto* c = static_cast<closure_t*>(arg);
                DNS_DEBUG("%p: query (SRV record) c-ares CB status=%u (%s)", static_cast<void*>(c->self),
                          static_cast<unsigned>(status), error_text(status).c_str());
                c->status = status;
                if (status != ARES_SUCCESS)
                    return;
                ares_srv_reply* replies = nullptr;
                c->status = ares_parse_srv_reply(answer, length, &replies);
                for (const ares_srv_reply* r = replies; r; r = r->next)
                    c->found.push_back(std::string(r->host) + ":" + runtime::to_string(unsigned(r->port)));
                if (replies)
                    ares_free_data(replies);
            }
        } closure{this, -1, {}};
        const int status = walk_servers(
            [&] { ares_query(channel, name, 1 /* IN */, 33 /* SRV */, closure_t::go, &closure); }, closure.status);
        out = std::move(closure.found);
        return status;
    }

    ares_channel channel = nullptr;
    int status = ARES_SUCCESS;
};

}  // namespace utils

namespace {

// One timed forward or reverse lookup; logs and counts its duration at the end
// unless it was answered locally.
class timing_t {
public:
    timing_t(std::string name, unsigned version, bool host)
        : name_(std::move(name)), start_(runtime::timestamp_t::now()), version_(version), host_(host)
    {
    }
    ~timing_t()
    {
        if (skip)
            return;
        const int64_t ticks = runtime::timestamp_t::now().value - start_.value;
        if (auto h = is_logged(SS_DNS, LL_DEBUG3)) {
            message(h, "Resolve IPv%u %s \"%s\" time is %s", version_, host_ ? "host" : "address", name_.c_str(),
                    runtime::interval_text(ticks).c_str());
            if (dns_debug() && runtime::switches::flag("ZRVCSD_STACK_TRACE")) {
                message(h, "Resolve IPv%u %s \"%s\" called with following stack", version_, host_ ? "host" : "address",
                        name_.c_str());
                std::unique_ptr<exceptions::callstack_t> stack(exceptions::capture_callstack(0));
                stack->print(0, h, 0);
            }
        }
        stat::add(static_cast<uint64_t>(ticks > 0 ? ticks : 0) / (runtime::time::ticks_per_second / 1000));
    }
    timing_t(const timing_t&) = delete;
    timing_t& operator=(const timing_t&) = delete;

    bool skip = false;

private:
    std::string name_;
    runtime::timestamp_t start_;
    unsigned version_;
    bool host_;
};

result_t make_result(int status, const char* label, const void* channel)
{
    if (status == ARES_SUCCESS)
        return result_t();
    result_t result = status == ARES_ETIMEOUT ? result_t(true) : result_t(error_text(status));
    DNS_DEBUG("%p: c-ares %s rc=%d (%s)", channel, label, status, error_text(status).c_str());
    return result;
}

// "unable to resolve <what> "<name>" because of <cause>"
constexpr const char* failure_format = "unable to resolve %s \"%s\" because of %s";
constexpr const char* forward_what = "address of host";
constexpr const char* reverse_what = "name of host";

void check(const result_t& result, const char* what, const char* name)
{
    if (result.ok())
        return;
    if (result.timeout)
        exceptions_namespace::dns_timeout_exception::raise(failure_format, what, name,
                                                           error_text(ARES_ETIMEOUT).c_str());
    exceptions_namespace::host_not_found_exception::raise(failure_format, what, name, result.text.c_str());
}

template <class List>
result_t query_addresses(const char* name, List& out, int wanted, const char* wrong_family, const char* label)
{
    utils::cares_t channel;
    if (channel.status != ARES_SUCCESS)
        return result_t(error_text(channel.status));
    int family = wanted;
    const int status = channel.gethostbyname(name, out, family);
    if (status == ARES_SUCCESS && family != wanted)
        return result_t(wrong_family);
    return make_result(status, label, &channel);
}

result_t lookup_ip4(const char* name, ip4_list_t& out, timing_t& timing)
{
    const runtime::lstr_t text(name);
    if (text.iequals(runtime::lstr_t("localhost", 9))) {
        timing.skip = true;
        in_addr a;
        a.s_addr = htonl(INADDR_LOOPBACK);
        out.push_back(a);
        return result_t();
    }
    if (text.iequals(runtime::lstr_t("invalid", 7))) {
        timing.skip = true;
        return result_t("Invalid IPv4 address");
    }
    in_addr a;
    if (parse_ip4(name, &a)) {
        out.push_back(a);
        return result_t();
    }
    return query_addresses(name, out, AF_INET, "Returned address is not IPv4 one", "gethostbyname");
}

result_t lookup_ip6(const char* name, ip6_list_t& out, timing_t& timing)
{
    const runtime::lstr_t text(name);
    if (text.iequals(runtime::lstr_t("localhost", 9)) || text.iequals(runtime::lstr_t("[localhost]", 11))) {
        timing.skip = true;
        out.push_back(ip6pp_t(in6addr_loopback, 0));
        return result_t();
    }
    if (text.iequals(runtime::lstr_t("invalid", 7)) || text.iequals(runtime::lstr_t("[invalid]", 9))) {
        timing.skip = true;
        return result_t("Invalid IPv6 address");
    }
    ip6pp_t a;
    if (parse_ip6(name, &a.addr, &a.scope)) {
        out.push_back(a);
        return result_t();
    }
    std::string bare = name;
    if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    return query_addresses(bare.c_str(), out, AF_INET6, "Returned address is not IPv6 one", "gethostbyname6");
}

// The host name of an address into `name` (1025 bytes).
result_t lookup_name(const sockaddr* address, char* name, const char* label)
{
    utils::cares_t channel;
    if (channel.status != ARES_SUCCESS)
        return result_t(error_text(channel.status));
    return make_result(channel.getnameinfo(address, name), label, &channel);
}

template <class List, class Cache, class Lookup>
std::shared_ptr<List> forward(const char* host, unsigned version, Cache cache_member, Lookup lookup)
{
    const std::string name = host ? host : "";
    const sh_cache_t cache = get_cache();
    if (cache) {
        if (const auto entry = ((*cache).*cache_member).find(name)) {
            check(*entry->result, forward_what, name.c_str());
            return entry->value;
        }
    }
    auto list = std::make_shared<List>();
    timing_t timing(name, version, true);
    auto result = std::make_shared<result_t>(lookup(name.c_str(), *list, timing));
    if (cache)
        ((*cache).*cache_member).add(name, list, result, false);
    check(*result, forward_what, name.c_str());
    return list;
}

void copy_out(const std::string& name, char* out, size_t size)
{
    if (!size)
        return;
    const size_t n = std::min(name.size(), size - 1);
    std::memcpy(out, name.data(), n);
    out[n] = '\0';
}

// A reverse lookup through the cache member: `local` answers without a query
// (and untimed); `lookup(result)` asks DNS and gives the name.
template <class Cache, class Key, class Lookup>
char* reverse(Cache cache_t::*member, const Key& key, const std::string& text, unsigned version, const char* local,
              char* out, size_t size, Lookup lookup)
{
    const sh_cache_t cache = get_cache();
    if (cache) {
        if (const auto entry = ((*cache).*member).find(key)) {
            check(*entry->result, reverse_what, text.c_str());
            copy_out(entry->value ? *entry->value : std::string(), out, size);
            return out;
        }
    }
    auto name = std::make_shared<std::string>();
    auto result = std::make_shared<result_t>();
    timing_t timing(text, version, false);
    if (local) {
        timing.skip = true;
        *name = local;
    } else {
        *name = lookup(*result);
    }
    if (cache)
        ((*cache).*member).add(key, name, result, false);
    check(*result, reverse_what, text.c_str());
    copy_out(*name, out, size);
    return out;
}

}  // namespace

std::shared_ptr<ip4_list_t> gethostbyname(const char* host)
{
    return forward<ip4_list_t>(host, 4, &cache_t::name_ip4, lookup_ip4);
}

std::shared_ptr<ip6_list_t> gethostbyname6(const char* host)
{
    return forward<ip6_list_t>(host, 6, &cache_t::name_ip6, lookup_ip6);
}

in_addr resolve_ip4(const char* host)
{
    const auto list = gethostbyname(host);
    if (list->empty())
        exceptions_namespace::empty_answer_exception::raise(failure_format, forward_what, host,
                                                            "empty answer received");
    return list->front();
}

void resolve_ip6(in6_addr& out, const char* host, uint32_t* scope)
{
    const auto list = gethostbyname6(host);
    if (list->empty())
        exceptions_namespace::empty_answer_exception::raise(failure_format, forward_what, host,
                                                            "empty answer received");
    out = list->front().addr;
    if (scope)
        *scope = list->front().scope;
}

in_addr ip4_of(const char* text)
{
    in_addr a;
    if (parse_ip4(text, &a))
        return a;
    return resolve_ip4(text);
}

void ip6_of(in6_addr& out, const char* text, uint32_t* scope)
{
    uint32_t found = 0;
    if (parse_ip6(text, &out, &found)) {
        if (scope)
            *scope = found;
        return;
    }
    resolve_ip6(out, text, scope);
}

char* getnameinfo(in_addr address, char* out, size_t size)
{
    std::string text;
    append_ip4_text(address.s_addr, text, true);
    const bool loopback = address.s_addr == htonl(INADDR_LOOPBACK);
    return reverse(&cache_t::ip4_name, address, text, 4, loopback ? "localhost" : nullptr, out, size,
                   [&](result_t& result) {
                       char buffer[1025] = {};
                       sockaddr_in sa{};
                       sa.sin_family = AF_INET;
                       sa.sin_addr = address;
                       result = lookup_name(reinterpret_cast<const sockaddr*>(&sa), buffer, "getnameinfo");
                       return std::string(buffer);
                   });
}

char* getnameinfo6(const in6_addr* address, char* out, size_t size, uint32_t scope)
{
    std::string text;
    append_ip6_text(address, text, scope);
    const bool loopback = IN6_IS_ADDR_LOOPBACK(address);
    return reverse(&cache_t::ip6_name, ip6pp_t(*address, scope), text, 6, loopback ? "[localhost]" : nullptr, out,
                   size, [&](result_t& result) {
                       char buffer[1025] = {};
                       sockaddr_in6 sa{};
                       sa.sin6_family = AF_INET6;
                       sa.sin6_addr = *address;
                       sa.sin6_scope_id = scope;
                       result = lookup_name(reinterpret_cast<const sockaddr*>(&sa), buffer, "getnameinfo6");
                       // The name of an address that is not IPv4-mapped comes in brackets.
                       return IN6_IS_ADDR_V4MAPPED(address) || !result.ok() ? std::string(buffer)
                                                                             : "[" + std::string(buffer) + "]";
                   });
}

char* getnameinfo_sockaddr(const sockaddr* address, char* out, size_t size)
{
    if (address->sa_family == AF_INET)
        return getnameinfo(reinterpret_cast<const sockaddr_in*>(address)->sin_addr, out, size);
    if (address->sa_family == AF_INET6)
        return getnameinfo6(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, out, size, 0);
    dns_exception::raise("unable to resolve address to host name because of unknown address family #%u",
                         static_cast<unsigned>(address->sa_family));
}

void shuffle(std::vector<std::string>& items)
{
    std::random_device device;
    std::mt19937 generator(device());
    std::shuffle(items.begin(), items.end(), generator);
}

void getsrvrecord(const char* name, std::vector<std::string>& out)
{
    utils::cares_t channel;
    result_t result = channel.status != ARES_SUCCESS
                          ? result_t(error_text(channel.status))
                          : make_result(channel.getsrvrecord(name, out), "getsrvrecord", &channel);
    check(result, "DNS SRV record of host", name);
    shuffle(out);
}

void resolve_address_list(const char* text, std::list<std::string>& out, std::string* error)
{
    const std::string whole = text ? text : "";
    std::string host = whole, suffix;
    const size_t close = whole.find(']');
    if (close != std::string::npos) {
        host = whole.substr(0, close + 1);
        if (close + 1 < whole.size() && whole[close + 1] == ':')
            suffix = whole.substr(close + 2);
    } else if (const size_t colon = whole.rfind(':'); colon != std::string::npos) {
        host = whole.substr(0, colon);
        suffix = whole.substr(colon + 1);
    }
    if (!suffix.empty())
        suffix = ":" + suffix;
    std::vector<std::string> entries;
    if (is_numeric_address(host)) {
        entries.push_back(host + suffix);
    } else {
        const auto v4 = gethostbyname(host.c_str());
        const auto v6 = gethostbyname6(host.c_str());
        for (const in_addr& a : *v4) {
            std::string entry;
            append_ip4_text(a.s_addr, entry, true);
            entries.push_back(entry + suffix);
        }
        for (const ip6pp_t& a : *v6) {
            std::string entry;
            append_ip6_text(&a.addr, entry, a.scope);
            entries.push_back(entry + suffix);
        }
        if (entries.empty())
            if (auto h = is_logged(SS_DNS, LL_WARNING))
                message(h, "No address of host \"%s\" found", host.c_str());
        shuffle(entries);
    }
    out.insert(out.end(), entries.begin(), entries.end());
    if (error)
        error->clear();
}

void set_servers(const std::string& servers)
{
    g_servers = servers;
    if (auto h = is_logged(SS_DNS, LL_DEBUG)) {
        if (servers.empty())
            message(h, "Resolver DNS server list cleared");
        else
            message(h, "Resolver DNS server list set to \"%s\"", servers.c_str());
    }
}

std::string servers() { return g_servers; }

void set_domains(const char** list, unsigned count)
{
    if (!list || !count) {
        g_domains = nullptr;
        g_domain_count = 0;
        if (auto h = is_logged(SS_DNS, LL_TRACE))
            message(h, "Resolver DNS domains list cleared");
        return;
    }
    g_domains = list;
    g_domain_count = count;
    if (auto h = is_logged(SS_DNS, LL_TRACE))
        message(h, "Resolver DNS domains list set to \"%s\"", joined_domains().c_str());
}

void set_timeout(unsigned seconds, unsigned retries)
{
    const auto h = is_logged(SS_DNS, LL_TRACE);
    if (seconds == 0 || seconds == default_timeout) {
        g_timeout = default_timeout;
        if (h)
            message(h, "Resolver timeout set to it's default value (%u second%s)", default_timeout,
                    runtime::plural_s(default_timeout == 1));
    } else {
        g_timeout = seconds;
        if (h)
            message(h, "Resolver timeout set to %u second%s", seconds, runtime::plural_s(seconds == 1));
    }
    if (retries == 0 || retries == default_retries) {
        g_retries = default_retries;
        if (h)
            message(h, "Resolver retry count set to it's default value %u", default_retries);
    } else {
        g_retries = retries;
        if (h)
            message(h, "Resolver retry count set to %u", retries);
    }
}

unsigned timeout() { return g_timeout; }
unsigned retries() { return g_retries; }

namespace doh {
void set_url(const runtime::lstr_t& url)
{
    runtime::syncers::spinlock::guard_t guard(*resolver_lock);
    *dns::doh::url = url.to_string();
}
std::string get_url()
{
    runtime::syncers::spinlock::guard_t guard(*resolver_lock);
    return *dns::doh::url;
}
}  // namespace doh

namespace stat {
void add(uint64_t milliseconds)
{
    runtime::atomic_inc64(&g_calls);
    runtime::atomic_add64(&g_total_ms, milliseconds);
}
void get(uint64_t& calls, uint64_t& total_ms)
{
    calls = runtime::atomic_load64(&g_calls);
    total_ms = runtime::atomic_load64(&g_total_ms);
}
void print()
{
    uint64_t calls, total;
    get(calls, total);
    if (auto h = is_logged(SS_DNS, LL_NOTICE))
        message(h, "Total %s calls, %s ms average time", runtime::to_string(calls).c_str(),
                runtime::to_string(calls ? total / calls : 0).c_str());
}
}  // namespace stat

}  // namespace dns
