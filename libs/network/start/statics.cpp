#include "network/start/statics.hpp"

#include <ares.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <cstring>

#include "network/layers/layer_switches.hpp"
#include "network/queue/cache.hpp"
#include "network/stream/buffer_debug.hpp"
#include "network/stream/socket_iface.hpp"
#include "network/timers/steady.hpp"
#include "network/tls/bio.hpp"
#include "network/tls/context.hpp"
#include "network/tls/debug.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/process/switches.hpp"
#include "runtime/start/startup.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/system/version.hpp"

namespace runtime::logging {
subsystem_t SS_NETWORK, SS_DNS, SS_TMRDEBUG, SS_WiFi, SS_SOCKET, SS_SOCKSERV, SS_SOCKCLI, SS_DISCOVERY, SS_DISCOSERV,
    SS_DISCOEXPL, SS_SSL, SS_WOL, SS_THRPool, SS_TRDEBUG, SS_REQDEBUG, SS_BUFDEBUG, SS_NETLRTRANSFORM,
    SS_NETLRTRANSPORT;
}

namespace network {
const char* version()
{
    static const std::string text = runtime::library_banner("Portable Network Access Module");
    return text.c_str();
}
}  // namespace network

namespace dns {
namespace cares {
init_t::init_t() : status(ares_library_init(ARES_LIB_INIT_ALL)) {}
init_t::~init_t()
{
    if (status == ARES_SUCCESS)
        ares_library_cleanup();
}
constinit runtime::static_slot_t<init_t> g_init;
}  // namespace cares
constinit runtime::static_slot_t<std::shared_ptr<cache_t>> sh_cache;
constinit runtime::static_slot_t<runtime::syncers::spinlock> resolver_lock;
namespace doh {
constinit runtime::static_slot_t<std::string> url;
}
}  // namespace dns

namespace network::udp::stat {
uint64_t sent, received, errors;
}

namespace network::discovery::cache {
constinit runtime::static_slot_t<explorer_map_t> g_explorer;
constinit runtime::static_slot_t<runtime::syncers::mutex> g_explorer_lock;
int64_t g_pos_ttl;
int64_t g_neg_ttl;
}  // namespace network::discovery::cache

namespace network::tls {

static_init_t::static_init_t() { utils::create_bio_methods(); }
static_init_t::~static_init_t() { utils::free_bio_methods(); }

constinit runtime::static_slot_t<static_init_t> g_static_init;
constinit runtime::static_slot_t<std::string> ssl_version;
int context_exdata_index = -1;
namespace stat {
uint64_t handshakes, failures;
}

namespace {
// "OpenSSL 3.0.11 19 Sep 2023" reads "OpenSSL/3.0.11".
std::string version_text()
{
    std::string text = OpenSSL_version(OPENSSL_VERSION);
    const size_t blank = text.find(' ');
    if (blank == std::string::npos)
        return text;
    text[blank] = '/';
    const size_t next = text.find(' ', blank + 1);
    return next == std::string::npos ? text : text.substr(0, next);
}
}  // namespace

}  // namespace network::tls

namespace network::pool::impl {
constinit runtime::static_slot_t<pools_t> pools;
}

namespace network::transport::stat {
uint64_t output_calls, output_size;
}

namespace network::startup {

using namespace runtime::logging;

void build()
{
    register_subsystem(SS_NETWORK, SS_ALL, "Network");
    register_subsystem(SS_DNS, SS_NETWORK, "DNS");
    register_subsystem(SS_TMRDEBUG, SS_NETWORK, "Timer/Debug");
    register_subsystem(SS_WiFi, SS_NETWORK, "WiFi");
    register_subsystem(SS_SOCKET, SS_NETWORK, "Socket");
    register_subsystem(SS_SOCKSERV, SS_SOCKET, "Socket/Server");
    register_subsystem(SS_SOCKCLI, SS_SOCKET, "Socket/Client");
    register_subsystem(SS_DISCOVERY, SS_NETWORK, "Discovery");
    register_subsystem(SS_DISCOSERV, SS_DISCOVERY, "Discovery/Server");
    register_subsystem(SS_DISCOEXPL, SS_DISCOVERY, "Discovery/Explorer");
    register_subsystem(SS_SSL, SS_NETWORK, "SSL");
    register_subsystem(SS_WOL, SS_NETWORK, "WakeOnLAN");
    register_subsystem(SS_THRPool, SS_NETWORK, "ThreadPool");
    register_subsystem(SS_TRDEBUG, SS_NETWORK, "Transport/Debug");
    register_subsystem(SS_REQDEBUG, SS_NETWORK, "Request/Debug");
    register_subsystem(SS_BUFDEBUG, SS_NETWORK, "Buffer/Debug");
    register_subsystem(SS_NETLRTRANSFORM, SS_NETWORK, "Transformation");
    register_subsystem(SS_NETLRTRANSPORT, SS_NETWORK, "Transport");

    dns::cares::g_init.construct();
    dns::sh_cache.construct();
    dns::doh::url.construct();
    dns::resolver_lock.construct();
    network::udp::stat::sent = network::udp::stat::received = network::udp::stat::errors = 0;
    network::queue::cache::enabled = !runtime::switches::flag("ZRVCSD_NO_REQUEST_CACHE");
    network::queue::cache::debug = runtime::switches::flag("ZRVCSD_NETWORK_REQUEST_DEBUG");
    network::queue::cache::g_cache.construct();
    network::timers::impl::stimer_debug = runtime::switches::flag("ZRVCSD_NETWORK_STIMER_DEBUG");
    network::timers::impl::ptimer_debug = runtime::switches::flag("ZRVCSD_NETWORK_PTIMER_DEBUG");
    network::layers::transport_layer_debug = runtime::switches::flag("ZRVCSD_TRANSPORT_LAYER_DEBUG");
    network::layers::zfilter_debug = runtime::switches::flag("ZRVCSD_ZFILTER_DEBUG");
    network::pool::impl::pools.construct();

    network::tls::g_static_init.construct();
    network::tls::debug_enabled = runtime::switches::flag("ZRVCSD_NETWORK_TLS_DEBUG");
    network::stream::buffer_debug = runtime::switches::flag("ZRVCSD_STREAM_BUFFER_DEBUG");
    network::stream::socket_debug = runtime::switches::flag("ZRVCSD_STREAM_SOCKET_DEBUG");
    network::stream::socket_deep_debug = runtime::switches::flag("ZRVCSD_STREAM_SOCKET_DEEP_DEBUG");
    network::stream::socket_delay = runtime::switches::flag("ZRVCSD_STREAM_SOCKET_DELAY");
    network::stream::endpoint_with_ptr = runtime::switches::flag("ZRVCSD_STREAM_ENDPOINT_WITH_PTR");
    network::tls::ssl_version.construct(network::tls::version_text());
    network::tls::register_ctx_exdata();
    network::transport::stat::output_calls = network::transport::stat::output_size = 0;
    network::tls::stat::handshakes = network::tls::stat::failures = 0;

    network::discovery::cache::g_explorer.construct();
    network::discovery::cache::g_explorer_lock.construct(true);
    network::discovery::cache::g_pos_ttl = 180 * runtime::time::ticks_per_second;
    network::discovery::cache::g_neg_ttl = 10 * runtime::time::ticks_per_second;
}

void release()
{
    network::discovery::cache::g_explorer_lock.destroy();
    network::discovery::cache::g_explorer.destroy();
    network::tls::ssl_version.destroy();
    network::tls::g_static_init.destroy();
    network::pool::impl::pools.destroy();
    network::queue::cache::g_cache.destroy();
    dns::resolver_lock.destroy();
    dns::doh::url.destroy();
    dns::sh_cache.destroy();
    dns::cares::g_init.destroy();
}

}  // namespace network::startup

namespace {
// Runs after the runtime's start-up list (101) and before every later static
// object; its teardown runs before the runtime's.
struct network_settings_t {
    network_settings_t() { network::startup::build(); }
    ~network_settings_t()
    {
        if (runtime::startup::on_fini)
            runtime::startup::on_fini("network");
        network::startup::release();
    }
};
network_settings_t network_settings_init __attribute__((init_priority(102)));
}  // namespace

const int network::detail::startup_anchor = 1;
