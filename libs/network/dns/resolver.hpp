#pragma once
// The DNS resolver over c-ares: host names to IPv4/IPv6 addresses, addresses
// to names, SRV records. Every lookup is synchronous on the caller's thread:
// a fresh channel, the servers tried one at a time under a deadline of the
// timeout each, a poll loop of its own, the channel destroyed.
//
// "localhost" and "invalid" (and their bracketed forms) and numeric texts are
// answered without a query; non-ASCII names are queried in their "xn--" form.
// Settings are plain globals, set before lookups begin.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/text/lstr.hpp"
#include "runtime/time/timestamp.hpp"

namespace dns {

// The outcome of one lookup: empty text and no time-out is success.
struct result_t {
    std::string text;
    bool timeout = false;

    result_t() = default;
    explicit result_t(const char* t) : text(t) {}
    explicit result_t(std::string t) : text(std::move(t)) {}
    // true: the time-out result; false: the system error text of errno.
    explicit result_t(bool timed_out);

    bool ok() const { return !timeout && text.empty(); }
};
using sh_result_t = std::shared_ptr<result_t>;

// An IPv6 answer with its scope (interface index, 0 = none).
struct ip6pp_t {
    in6_addr addr{};
    uint32_t scope = 0;

    ip6pp_t() = default;
    explicit ip6pp_t(const in6_addr& a, uint32_t s = 0) : addr(a), scope(s) {}
};
// Address bytes, then scope.
struct cmp6 {
    bool operator()(const ip6pp_t& a, const ip6pp_t& b) const;
};
// The stored 32-bit value, unsigned.
struct cmp4 {
    bool operator()(const in_addr& a, const in_addr& b) const { return a.s_addr < b.s_addr; }
};

using ip4_list_t = std::vector<in_addr>;
using ip6_list_t = std::vector<ip6pp_t>;

// Forward lookups; through the name caches when enabled. Raise
// host_not_found_exception, dns_timeout_exception or another dns_exception.
std::shared_ptr<ip4_list_t> gethostbyname(const char* host);
std::shared_ptr<ip6_list_t> gethostbyname6(const char* host);
// The first answer; none raises empty_answer_exception.
in_addr resolve_ip4(const char* host);
void resolve_ip6(in6_addr& out, const char* host, uint32_t* scope);
// A numeric text, else the lookup.
in_addr ip4_of(const char* text);
void ip6_of(in6_addr& out, const char* text, uint32_t* scope = nullptr);

// Reverse lookups into `out` (bounded, NUL-terminated); return `out`.
// 127.0.0.1 is "localhost"; an IPv6 answer not IPv4-mapped comes in brackets.
char* getnameinfo(in_addr address, char* out, size_t size);
char* getnameinfo6(const in6_addr* address, char* out, size_t size, uint32_t scope);
char* getnameinfo_sockaddr(const sockaddr* address, char* out, size_t size);

// SRV targets as "host:port", in uniformly random order: the peers expect
// the servers of a name to be spread evenly, not by RFC 2782 weights.
void getsrvrecord(const char* name, std::vector<std::string>& out);

// Every address of "host[:port]" as address texts with the ":port" suffix,
// shuffled; a numeric host gives itself. `error` is cleared.
void resolve_address_list(const char* text, std::list<std::string>& out, std::string* error = nullptr);

// Uniform random order (Mersenne Twister seeded once per call).
void shuffle(std::vector<std::string>& items);

// Settings.
void set_servers(const std::string& servers);  // "a,b:port,[v6]:port"; empty: the system's
std::string servers();
void set_domains(const char** list, unsigned count);  // not copied
void set_timeout(unsigned seconds, unsigned retries);  // 0 or the default restores it
unsigned timeout();
unsigned retries();

namespace doh {
void set_url(const runtime::lstr_t& url);
std::string get_url();
}  // namespace doh

namespace stat {
void add(uint64_t milliseconds);
void get(uint64_t& calls, uint64_t& total_ms);
void print();
}  // namespace stat

// The c-ares text of a status, line breaks as blanks, controls removed.
std::string error_text(int status);

}  // namespace dns
