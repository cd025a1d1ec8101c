#include "runtime/neighbour_statics.hpp"

#include <ares.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>

#include <cstring>

#include "runtime/exceptions.hpp"
#include "runtime/ssl-utils.hpp"
#include "runtime/switches.hpp"
#include "runtime/time_units.hpp"
#include "runtime/version.hpp"

namespace runtime::logging {
subsystem_t SS_NETWORK, SS_DNS, SS_TMRDEBUG, SS_WiFi, SS_SOCKET, SS_SOCKSERV, SS_SOCKCLI, SS_DISCOVERY, SS_DISCOSERV,
    SS_DISCOEXPL, SS_SSL, SS_WOL, SS_THRPool, SS_TRDEBUG, SS_REQDEBUG, SS_BUFDEBUG, SS_NETLRTRANSFORM,
    SS_NETLRTRANSPORT, SS_P2TEXTPROTO, SS_P2SHAPER, SS_P2SFTP, SS_P2CFG;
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

namespace {

BIO_METHOD* wr_string_BIO = nullptr;
BIO_METHOD* ro_lstr_BIO = nullptr;

void require(int ok, const char* call)
{
    if (!ok)
        exceptions_namespace::BUG_exception::raise("assertion failed: %s", call);
}

// Write side: appends to the std::string set as the BIO's data.
int string_write(BIO* bio, const char* data, int length)
{
    auto* out = static_cast<std::string*>(BIO_get_data(bio));
    if (!out || length < 0)
        return -1;
    out->append(data, static_cast<size_t>(length));
    return length;
}
int string_puts(BIO* bio, const char* text) { return string_write(bio, text, static_cast<int>(std::strlen(text))); }

// Read side: consumes the runtime::lstr_t set as the BIO's data.
int lstr_read(BIO* bio, char* buffer, int length)
{
    auto* in = static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    if (!in || length < 0)
        return -1;
    const uint32_t n = std::min<uint32_t>(in->len, static_cast<uint32_t>(length));
    std::memcpy(buffer, in->ptr, n);
    in->ptr += n;
    in->len -= n;
    return static_cast<int>(n);
}
int lstr_gets(BIO* bio, char* buffer, int size)
{
    auto* in = static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    if (!in || size <= 0)
        return -1;
    int n = 0;
    while (n + 1 < size && in->len) {
        const char c = *in->ptr++;
        --in->len;
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n;
}
long plain_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int plain_create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}
int plain_destroy(BIO* bio)
{
    BIO_set_data(bio, nullptr);
    return 1;
}

// A source/sink method with the given data operations (null: none) and the
// shared control, create and destroy operations.
BIO_METHOD* new_method(const char* name, int (*write)(BIO*, const char*, int), int (*puts)(BIO*, const char*),
                       int (*read)(BIO*, char*, int), int (*gets)(BIO*, char*, int))
{
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    require(method != nullptr, "BIO_meth_new");
    require(!write || BIO_meth_set_write(method, write), "BIO_meth_set_write");
    require(!puts || BIO_meth_set_puts(method, puts), "BIO_meth_set_puts");
    require(!read || BIO_meth_set_read(method, read), "BIO_meth_set_read");
    require(!gets || BIO_meth_set_gets(method, gets), "BIO_meth_set_gets");
    require(BIO_meth_set_ctrl(method, plain_ctrl), "BIO_meth_set_ctrl");
    require(BIO_meth_set_create(method, plain_create), "BIO_meth_set_create");
    require(BIO_meth_set_destroy(method, plain_destroy), "BIO_meth_set_destroy");
    return method;
}

}  // namespace

static_init_t::static_init_t()
{
    wr_string_BIO = new_method("write string BIO", string_write, string_puts, nullptr, nullptr);
    ro_lstr_BIO = new_method("read lstr_t BIO", nullptr, nullptr, lstr_read, lstr_gets);
}

static_init_t::~static_init_t()
{
    BIO_meth_free(wr_string_BIO);
    BIO_meth_free(ro_lstr_BIO);
    wr_string_BIO = ro_lstr_BIO = nullptr;
}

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

namespace network::queue {
cache_t::cache_t()
{
    std::memset(slots, 0, sizeof slots);
    for (auto& slot : slots) {
        slot[1] = 1;
        slot[3] = 10000;
    }
}
constinit runtime::static_slot_t<cache_t> cache;
bool cache_enabled = true;
}  // namespace network::queue

namespace network::pool::impl {
constinit runtime::static_slot_t<pools_t> pools;
}

namespace network::transport::stat {
uint64_t output_calls, output_size;
}

namespace network::proto {
std::atomic<uint64_t> commands_sent{0}, commands_received{0};
namespace shaper {
constinit runtime::static_slot_t<std::shared_ptr<const bandwidths_t>> empty_bandwidths;
namespace stat {
uint64_t chunks, bytes;
}
}  // namespace shaper
namespace sftp::statics {
constinit runtime::static_slot_t<packet_types_t> packet_types;
}
}  // namespace network::proto

namespace runtime::startup::neighbours {

using namespace runtime::logging;

namespace {

const std::pair<uint8_t, const char*> sftp_packet_names[] = {
    {1, "SSH_FXP_INIT"},      {2, "SSH_FXP_VERSION"},   {3, "SSH_FXP_OPEN"},     {4, "SSH_FXP_CLOSE"},
    {5, "SSH_FXP_READ"},      {6, "SSH_FXP_WRITE"},     {7, "SSH_FXP_LSTAT"},    {8, "SSH_FXP_FSTAT"},
    {9, "SSH_FXP_SETSTAT"},   {10, "SSH_FXP_FSETSTAT"}, {11, "SSH_FXP_OPENDIR"}, {12, "SSH_FXP_READDIR"},
    {13, "SSH_FXP_REMOVE"},   {14, "SSH_FXP_MKDIR"},    {15, "SSH_FXP_RMDIR"},   {16, "SSH_FXP_REALPATH"},
    {17, "SSH_FXP_STAT"},     {18, "SSH_FXP_RENAME"},   {19, "SSH_FXP_READLINK"}, {20, "SSH_FXP_SYMLINK"},
    {101, "SSH_FXP_STATUS"},  {102, "SSH_FXP_HANDLE"},  {103, "SSH_FXP_DATA"},   {104, "SSH_FXP_NAME"},
    {105, "SSH_FXP_ATTRS"},   {200, "SSH_FXP_EXTENDED"}, {201, "SSH_FXP_EXTENDED_REPLY"},
};

}  // namespace

void build_network()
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
    dns::sh_cache.construct(std::make_shared<dns::cache_t>());
    dns::doh::url.construct();
    dns::resolver_lock.construct();
    network::udp::stat::sent = network::udp::stat::received = network::udp::stat::errors = 0;
    network::queue::cache.construct();
    network::queue::cache_enabled = !runtime::switches::flag("ZRVCSD_NO_REQUEST_CACHE");
    network::pool::impl::pools.construct();

    network::tls::g_static_init.construct();
    network::tls::ssl_version.construct(network::tls::version_text());
    network::tls::context_exdata_index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr,
                                                                 nullptr, nullptr);
    if (network::tls::context_exdata_index < 0)
        exceptions_namespace::BUG_exception::raise("unable to get new SSL_CTX exdata index because of %s",
                                                   runtime::ssl::errors_text().c_str());
    network::transport::stat::output_calls = network::transport::stat::output_size = 0;
    network::tls::stat::handshakes = network::tls::stat::failures = 0;

    network::discovery::cache::g_explorer.construct();
    network::discovery::cache::g_explorer_lock.construct(true);
    network::discovery::cache::g_pos_ttl = 180 * runtime::time::ticks_per_second;
    network::discovery::cache::g_neg_ttl = 10 * runtime::time::ticks_per_second;
}

void release_network()
{
    network::discovery::cache::g_explorer_lock.destroy();
    network::discovery::cache::g_explorer.destroy();
    network::tls::ssl_version.destroy();
    network::tls::g_static_init.destroy();
    network::pool::impl::pools.destroy();
    network::queue::cache.destroy();
    dns::resolver_lock.destroy();
    dns::doh::url.destroy();
    dns::sh_cache.destroy();
    dns::cares::g_init.destroy();
}

void build_protocol()
{
    register_subsystem(SS_P2TEXTPROTO, SS_NETLRTRANSPORT, "TextProtocol");
    register_subsystem(SS_P2SHAPER, SS_P2TEXTPROTO, "TextProtocol/Shaper");
    register_subsystem(SS_P2SFTP, SS_P2TEXTPROTO, "TextProtocol/SFTP");
    register_subsystem(SS_P2CFG, SS_P2TEXTPROTO, "TextProtocol/Config");
    network::proto::shaper::empty_bandwidths.construct(std::make_shared<const network::proto::shaper::bandwidths_t>(
        network::proto::shaper::bandwidths_t{runtime::switches::number("ZRVCSD_SHAPER_DEFAULT_BANDWIDTH"),
                                             runtime::switches::number("ZRVCSD_SHAPER_DEFAULT_QUEUESIZE")}));
    network::proto::commands_sent = 0;
    network::proto::commands_received = 0;
    network::proto::shaper::stat::chunks = network::proto::shaper::stat::bytes = 0;
    network::proto::sftp::statics::packet_types.construct();
    for (const auto& [type, name] : sftp_packet_names)
        network::proto::sftp::statics::packet_types->emplace(type, runtime::lstr_t(name));
}

void release_protocol()
{
    network::proto::sftp::statics::packet_types.destroy();
    network::proto::shaper::empty_bandwidths.destroy();
}

}  // namespace runtime::startup::neighbours
