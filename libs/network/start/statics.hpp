#pragma once
// Process-wide objects of the network library, built before main by the
// library's start-up object (after the runtime's list, torn down before it).

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/start/static_slot.hpp"
#include "runtime/threads/syncers.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime::logging {
extern subsystem_t SS_NETWORK, SS_DNS, SS_TMRDEBUG, SS_WiFi, SS_SOCKET, SS_SOCKSERV, SS_SOCKCLI, SS_DISCOVERY,
    SS_DISCOSERV, SS_DISCOEXPL, SS_SSL, SS_WOL, SS_THRPool, SS_TRDEBUG, SS_REQDEBUG, SS_BUFDEBUG,
    SS_NETLRTRANSFORM, SS_NETLRTRANSPORT;
}

namespace network {
// "Zarvo Portable Network Access Module Version ..." (built once).
const char* version();
}  // namespace network

namespace network::cons {
inline constexpr runtime::lstr_t lstr_ssl{"ssl/", 4}, lstr_tcp{"tcp/", 4}, lstr_udp{"udp/", 4};
inline constexpr runtime::lstr_t lstr_ssl6{"ssl/[", 5}, lstr_tcp6{"tcp/[", 5}, lstr_udp6{"udp/[", 5};
inline constexpr runtime::lstr_t lstr_sslu{"ssl://", 6}, lstr_tcpu{"tcp://", 6}, lstr_udpu{"udp://", 6};
inline constexpr runtime::lstr_t lstr_sslu6{"ssl://[", 7}, lstr_tcpu6{"tcp://[", 7}, lstr_udpu6{"udp://[", 7};
inline constexpr runtime::lstr_t lstr_unxssl{"ussl/", 5}, lstr_unx{"unx/", 4}, lstr_udx{"udx/", 4};
inline constexpr runtime::lstr_t lstr_unxussl{"ussl://", 7}, lstr_unxu{"unx://", 6}, lstr_udxu{"udx://", 6};
}  // namespace network::cons

namespace dns {
namespace cares {
// One reference on the resolver library's global initialisation.
struct init_t {
    init_t();
    ~init_t();
    init_t(const init_t&) = delete;
    init_t& operator=(const init_t&) = delete;
    int status;  // the library's result, 0 on success
};
extern runtime::static_slot_t<init_t> g_init;
}  // namespace cares
// The resolver's name caches (dns/name_cache.hpp); empty: disabled.
class cache_t;
extern runtime::static_slot_t<std::shared_ptr<cache_t>> sh_cache;
extern runtime::static_slot_t<runtime::syncers::spinlock> resolver_lock;
namespace doh {
extern runtime::static_slot_t<std::string> url;  // empty: no DNS-over-web resolver
}
}  // namespace dns

namespace network::udp::stat {
extern uint64_t sent, received, errors;
}

namespace network::discovery::cache {
struct result_t {
    runtime::timestamp_t at;
    std::list<std::string> records;
};
// Key: the UDP endpoint text and the explorer settings text.
using explorer_map_t = std::map<std::pair<std::string, std::string>, result_t>;
extern runtime::static_slot_t<explorer_map_t> g_explorer;
extern runtime::static_slot_t<runtime::syncers::mutex> g_explorer_lock;
extern int64_t g_pos_ttl;  // ticks a result with servers is reused (180 s)
extern int64_t g_neg_ttl;  // ticks an empty result is reused (10 s)
}  // namespace network::discovery::cache

namespace network::tls {
// The "write string BIO" and "read lstr_t BIO" methods.
struct static_init_t {
    static_init_t();
    ~static_init_t();
    static_init_t(const static_init_t&) = delete;
    static_init_t& operator=(const static_init_t&) = delete;
};
extern runtime::static_slot_t<static_init_t> g_static_init;
// "name/version" of the crypto library.
extern runtime::static_slot_t<std::string> ssl_version;
// Application-data index of TLS contexts.
extern int context_exdata_index;
namespace stat {
extern uint64_t handshakes, failures;
}
}  // namespace network::tls

namespace network::pool::impl {
struct pools_t {
    runtime::syncers::spinlock lock;
    std::list<std::shared_ptr<void>> pools;
};
extern runtime::static_slot_t<pools_t> pools;
}  // namespace network::pool::impl

namespace network::transport_constants {
inline constexpr runtime::lstr_t unbound_name{"<unbound>", 9};
inline constexpr runtime::lstr_t default_tls_endpoint{"ssl://127.0.0.1", 15};
inline constexpr runtime::lstr_t stream_prefix{"network::stream::", 17};
}  // namespace network::transport_constants

namespace network::transport::stat {
extern uint64_t output_calls, output_size;
}

namespace network::startup {
// The library's start-up steps, run by its start-up object, and their teardown.
void build();
void release();
}  // namespace network::startup

#include "network/detail/startup_link.hpp"
