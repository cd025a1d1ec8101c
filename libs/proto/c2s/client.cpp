#include "proto/c2s/client.hpp"

#include <boost/asio/post.hpp>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <memory>

#include "network/ip/interfaces.hpp"
#include "network/layers/gost_filters.hpp"
#include "network/layers/zlib_filters.hpp"
#include "network/timers/strand.hpp"
#include "proto/cmd/builder.hpp"
#include "proto/detail/log.hpp"
#include "proto/start/statics.hpp"
#include "proto/text/errors.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/crypto/hash.hpp"
#include "runtime/errors/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/time/durations.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"

namespace network::proto::c2s {

namespace {

namespace logging = runtime::logging;
using ::exceptions_namespace::BUG_exception;
using exceptions_namespace::text_protocol_error;
using guard_t = runtime::syncers::spinlock::guard_t;

constexpr int64_t disconnect_wait = 5 * runtime::time::ticks_per_second;

using detail::log_at;

// The decision of the channel table for compression ("compressed") or
// encryption ("crypted"): 1 on, 0 off, -1 refused.
int decide(int local, bool offered, const char* what, const char* setting_name, const std::string& name)
{
    switch (local) {
    case no:
        log_at(logging::SS_P2TEXTPROTO, logging::LL_TRACE3, "%s: will not use %s channel (local settings)",
               name.c_str(), what);
        return 0;
    case yes:
        if (offered) {
            log_at(logging::SS_P2TEXTPROTO, logging::LL_TRACE3, "%s: will use %s channel (mandatory)", name.c_str(),
                   what);
            return 1;
        }
        log_at(logging::SS_P2TEXTPROTO, logging::LL_ERROR, "%s: remote must use %s channel", name.c_str(), what);
        return -1;
    case possible:
        if (offered) {
            log_at(logging::SS_P2TEXTPROTO, logging::LL_TRACE3, "%s: will use %s channel (possible)", name.c_str(),
                   what);
            return 1;
        }
        log_at(logging::SS_P2TEXTPROTO, logging::LL_TRACE3, "%s: will not use %s channel (remote settings)",
               name.c_str(), what);
        return 0;
    default:
        BUG_exception::raise("invalid %s #%d", setting_name, local);
    }
}

// The certificate's public key. The certificate is local configuration and
// servers may be reached with keys alone, so one without the private-key UUID
// extension still gives its key, with an empty key id.
std::shared_ptr<runtime::security::gost_signature_t> certificate_key(const runtime::security::gost_certificate_t& cert)
{
    X509* x509 = cert.x509();
    if (!x509 || X509_get_ext_by_NID(x509, runtime::security::nid_private_key_uuid, -1) >= 0)
        return std::make_shared<runtime::security::gost_signature_t>(cert);
    log_at(logging::SS_P2TEXT_C2S, logging::LL_WARNING,
           "Server certificate \"%s\" carries no private key UUID: its key is used with an empty key id",
           cert.subject_text().c_str());
    // The key by its coordinates: 8 words each, least significant first.
    EVP_PKEY* pkey = X509_get0_pubkey(x509);
    const EC_KEY* ec = pkey ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
    const EC_POINT* point = ec ? EC_KEY_get0_public_key(ec) : nullptr;
    using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    bn_ptr x(BN_new(), &BN_free), y(BN_new(), &BN_free);
    uint32_t words[2][8] = {};
    bool read = point && x && y &&
                EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(), nullptr);
    for (int i = 0; read && i < 2; ++i) {
        unsigned char be[32];
        read = BN_bn2binpad(i ? y.get() : x.get(), be, sizeof be) == sizeof be;
        for (int w = 0; read && w < 8; ++w)
            words[i][w] = uint32_t(be[31 - 4 * w]) | uint32_t(be[30 - 4 * w]) << 8 | uint32_t(be[29 - 4 * w]) << 16 |
                          uint32_t(be[28 - 4 * w]) << 24;
    }
    if (!read)
        exceptions_namespace::text_protocol_error::raise("unable to read the public key of certificate \"%s\"",
                                                         cert.subject_text().c_str());
    return std::make_shared<runtime::security::gost_signature_t>(words[0], words[1], "");
}

}  // namespace

extern const int handlers_anchor;
// Links the unit that registers the handlers into every program using the layer.
[[gnu::used]] const int* const handlers_link = &handlers_anchor;

channel_factories_t& channel_factories()
{
    static channel_factories_t factories = [] {
        channel_factories_t made;
        made.zlib_inflate = [] { return network::make_zlib_inflate_filter(); };
        made.zlib_deflate = [](int level) { return network::make_zlib_deflate_filter(level); };
        made.gost_decrypt = [](const std::string& key, uint32_t a, uint32_t b) {
            uint32_t block[2] = {a, b};
            return network::make_gost_decrypt_filter(key.data(), key.size(), block, false);
        };
        made.gost_encrypt = [](const std::string& key, uint32_t a, uint32_t b) {
            uint32_t block[2] = {a, b};
            return network::make_gost_encrypt_filter(key.data(), key.size(), block, false);
        };
        made.tls_client = [](const sh_context_t& stored, const certificates_t& trusted) {
            sh_context_t current = stored;
            return network::tls::make_client_context(current, trusted, runtime::security::nid_zarvo_server_auth,
                                                     runtime::lstr_t());
        };
        made.tls_unverified = [] {
            return network::tls::make_plain_client_context(runtime::security::nid_zarvo_server_auth,
                                                           runtime::lstr_t());
        };
        return made;
    }();
    return factories;
}

std::shared_ptr<client_t> client_t::create(std::shared_ptr<network::transformation_iface> lower,
                                           const std::string& protocol_name, std::function<bool()> handshake_query)
{
    text_protocol_layer::settings_t settings;
    settings.sequence_numbers = true;
    auto text = text_protocol_layer::create(std::move(lower), settings);
    std::shared_ptr<client_t> client(new client_t(text, protocol_name, std::move(handshake_query)));
    text->subscribe(client);
    client->connect_to_lower(*text);
    std::weak_ptr<client_t> weak = client;
    text->lower().set_socket_callback([weak] {
        if (const auto self = weak.lock())
            self->notify([](events_t& s) { s.on_invalid_signature(); });
    });
    return client;
}

client_t::client_t(std::shared_ptr<text_protocol_layer> text, const std::string& protocol_name,
                   std::function<bool()> handshake_query)
    : name_(text->name()), protocol_name_(protocol_name), handshake_query_(std::move(handshake_query)),
      timer_(network::timers::make_steady(text->executor())), text_(std::move(text))
{
    if (auto h = logging::is_logged(logging::SS_P2TEXT_C2S, logging::LL_TRACE)) {
        // A listing for the trace only: a host whose list cannot be read still connects.
        try {
            network::utils::log_interfaces(network::utils::get_interfaces(0), h);
        } catch (const std::exception& e) {
            logging::message(h, "%s", e.what());
        }
    }
}

client_t::~client_t()
{
    timer_->cancel();
    log_statistics();
}

void client_t::log_statistics() const
{
    const auto h = logging::is_logged(logging::SS_P2TEXT_C2S, logging::LL_DEBUG3);
    if (!h)
        return;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    text_->lower().statistics(a, b, c, d);
    const runtime::timestamp_t since = text_->lower().connect_time();
    std::string suffix;
    if (since.value != 0)
        suffix = " (alive for " + runtime::elapsed_text(since) + ")";
    const std::string sa = std::to_string(a), sb = std::to_string(b), sc = std::to_string(c), sd = std::to_string(d);
    if (c + d != 0)
        logging::message(h, "%s: dead %s/%s (%u%% %s/%s)%s", name_.c_str(), sa.c_str(), sb.c_str(),
                         static_cast<uint32_t>((a + b) * 100 / (c + d)), sc.c_str(), sd.c_str(), suffix.c_str());
    else
        logging::message(h, "%s: dead %s/%s (%s/%s)%s", name_.c_str(), sa.c_str(), sb.c_str(), sc.c_str(), sd.c_str(),
                         suffix.c_str());
}

void client_t::subscribe(std::weak_ptr<events_t> subscriber) { subscribers_.push_back(std::move(subscriber)); }

void client_t::unsubscribe_all() { subscribers_.clear(); }

void client_t::connect(const std::string& endpoint, const connection_params_t& params)
{
    const unsigned major = params.protocol_major, minor = params.protocol_minor;
    if (major < 2 || (major == 2 && minor < 18))
        BUG_exception::raise("requested the older version of the protocol supported (%u.%u)", major, minor);
    if (major > 3 || (major == 3 && minor > 62))
        BUG_exception::raise("requested the newer version of the protocol supported (%u.%u)", major, minor);
    // Built before anything changes: a certificate that cannot be read
    // leaves the record and the connection as they were.
    connection_params_t record = params;
    for (const auto& certificate : record.certificates)
        record.server_keys.push_back(certificate_key(*certificate));
    {
        guard_t guard(record_lock_);
        record_ = std::move(record);
    }
    std::weak_ptr<text_protocol_layer> weak = text_;
    boost::asio::post(text_->executor(), [weak, endpoint] {
        if (const auto text = weak.lock())
            text->lower().connect(endpoint);
    });
}

void client_t::arm_timer(void (*expired)(client_t&))
{
    guard_t guard(timer_lock_);
    timer_->expires_after(disconnect_wait);
    std::weak_ptr<client_t> weak = weak_from_this();
    timer_->async_wait([weak, expired](const boost::system::error_code& ec) {
        if (ec)
            return;
        if (const auto self = weak.lock())
            expired(*self);
    });
}

void client_t::disconnect(bool final)
{
    if (final) {
        guard_t guard(record_lock_);
        record_.try_next_server = false;
    }
    if (!connected_) {
        text_->lower().disconnect();
        return;
    }
    // One STOP per close, whatever began it (the server's STOP or VIOLATION,
    // a violation of ours, a local disconnect): the first one's wait stands.
    if (stopping_.exchange(true))
        return;
    log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE, "Smart disconnect: process STOP command");
    arm_timer([](client_t& self) {
        log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3,
               "Smart disconnect: Timeout occured, run disconnect function");
        self.text_->lower().disconnect();
    });
    text_->async_send(cmd::make_command("STOP", {}));
}

void client_t::on_violation(const char* reason)
{
    bool handed_over = false;
    if (!handshake_query_ || !handshake_query_()) {
        guard_t guard(record_lock_);
        handed_over = record_.try_next_server;
    }
    log_at(logging::SS_P2TEXT_C2S, logging::LL_ERROR, "%s: Will disconnect due to violation %s", name_.c_str(), reason);
    if (handed_over)
        log_at(logging::SS_P2TEXT_C2S, logging::LL_INFO,
               "%s: Ignore violation and try connect to other server, if exist", name_.c_str());
    // During a close the wait of its STOP stands.
    if (!stopping_)
        arm_timer([](client_t& self) { self.disconnect(false); });
    std::weak_ptr<client_t> weak = weak_from_this();
    text_->async_send(cmd::make_command("VIOLATION", {{reason, true}}, [weak](bool) {
        if (const auto self = weak.lock())
            self->disconnect(false);
    }));
    if (!handed_over) {
        const std::string copy = reason;
        notify([&](events_t& s) { s.on_violation(copy.c_str()); });
    }
}

void client_t::on_error(const char* reason) { text_->on_error(reason); }

void client_t::on_connected(bool connected, const std::string& text)
{
    name_ = text_->name();
    stopping_ = false;
    connected_ = connected;
    notify([&](events_t& s) { s.on_connected(connected, text); });
}

void client_t::on_disconnected(const std::string& reason)
{
    server_key_.reset();
    connected_ = false;
    stopping_ = false;
    {
        guard_t guard(timer_lock_);
        timer_->cancel();
    }
    if (handshake_query_ && handshake_query_()) {
        log_at(logging::SS_P2TEXT_C2S, logging::LL_INFO, "\"%s\" disconnected", name_.c_str());
    } else {
        bool next = false;
        {
            guard_t guard(record_lock_);
            next = record_.try_next_server;
        }
        if (next) {
            log_at(logging::SS_P2TEXT_C2S, logging::LL_INFO,
                   "%s: There is an error in previous connection, automatically try next server if it is",
                   name_.c_str());
            notify([](events_t& s) { s.on_try_next_server(); });
            text_->lower().reconnect_next(false);
        } else {
            log_at(logging::SS_P2TEXT_C2S, logging::LL_INFO, "\"%s\" unable to handshake", name_.c_str());
        }
    }
    notify([&](events_t& s) { s.on_disconnected(reason); });
}

connection_params_t client_t::server_info() const
{
    guard_t guard(record_lock_);
    return record_;
}

bool client_t::version_at_least(unsigned major, unsigned minor) const
{
    return agreed_major_ > major || (agreed_major_ == major && agreed_minor_ >= minor);
}

void client_t::set_credentials(const std::string& identifier, const std::string& password)
{
    guard_t guard(record_lock_);
    record_.login = identifier;
    record_.password = password;
}

void client_t::set_session_text(const std::string& text)
{
    guard_t guard(record_lock_);
    record_.newbie_id = text;
}

bool client_t::negotiate(unsigned major, unsigned minor, const runtime::lstr_t& capabilities)
{
    server_capabilities.assign(capabilities);
    name_mode_ = server_capabilities.has("CNAME:NBT")    ? cname_nbt
                 : server_capabilities.has("CNAME:DNS")  ? cname_dns
                 : server_capabilities.has("CNAME:FQDN") ? cname_fqdn
                                                         : cname_nbt;
    if (server_capabilities.has("FL:POLMIRA")) {
        flavour_ = flavour_polmira;
    } else if (server_capabilities.has("FL:VINTARO")) {
        flavour_ = flavour_vintaro;
    } else if (major <= 1 || (major == 2 && minor <= 29)) {
        flavour_ = flavour_vintaro;
    } else if (major == 2) {
        flavour_ = flavour_polmira;
    } else {
        flavour_ = flavour_vintaro;
        log_at(logging::SS_P2TEXT_C2S, logging::LL_WARNING,
               "Server protocol version %u.%u but do not have flavour (Vintaro guessed)", major, minor);
    }
    const bool ancient = major < 2 || (major == 2 && minor <= 17);
    if (ancient)
        on_violation("Server protocol is too ancient");
    unsigned own_major, own_minor;
    {
        guard_t guard(record_lock_);
        own_major = record_.protocol_major;
        own_minor = record_.protocol_minor;
    }
    const bool own_lower = own_major < major || (own_major == major && own_minor < minor);
    const char* word = own_lower ? "newest" : (own_major == major && own_minor == minor) ? "the same" : "older";
    agreed_major_ = own_lower ? own_major : major;
    agreed_minor_ = own_lower ? own_minor : minor;
    log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3,
           "Client protocol %u.%u, server (%s) %u.%u (%s protocol), negotiate to %u.%u", own_major, own_minor,
           flavour_ == flavour_polmira ? "Polmira" : "Vintaro", major, minor, word, agreed_major_, agreed_minor_);
    return !ancient;
}

void client_t::set_compression(bool remote)
{
    int result;
    {
        guard_t guard(record_lock_);
        result = decide(record_.compression, remote, "compressed", "my_compress_trafic", name_);
    }
    if (result < 0)
        text_protocol_error::raise("incompatible compression settings");
    compression_ = result == 1;
    log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3, "Will use %scompressed channel", compression_ ? "" : "non-");
}

void client_t::set_encryption(crypt_type_t requested)
{
    int result;
    {
        guard_t guard(record_lock_);
        result = decide(record_.encryption, requested != crypt_none, "crypted", "my_crypt_trafic", name_);
    }
    if (result < 0)
        text_protocol_error::raise("incompatible encryption settings");
    encryption_ = result == 1 ? requested : crypt_none;
    static const char* const kinds[] = {"non-", "GOST-", "TLS-"};
    log_at(logging::SS_P2TEXT_C2S, logging::LL_TRACE3, "Will use %sencrypted channel", kinds[encryption_]);
    // A plain channel is allowed, never chosen silently.
    if (encryption_ == crypt_none)
        log_at(logging::SS_P2TEXT_C2S, logging::LL_WARNING, "%s: the channel to the server is not encrypted (%s)",
               name_.c_str(), requested == crypt_none ? "the server offers no encryption" : "local settings");
}

void client_t::start_filters(uint32_t a, uint32_t b)
{
    start_compression();
    start_encryption(a, b);
}

void client_t::start_compression()
{
    if (!compression_)
        return;
    const auto& f = channel_factories();
    if (!f.zlib_inflate || !f.zlib_deflate)
        BUG_exception::raise("assertion failed: %s", "zlib filters available");
    auto inflate = f.zlib_inflate();
    auto deflate = f.zlib_deflate(8);
    text_->lower().add_incoming_filter(inflate);
    text_->lower().add_outcoming_filter(deflate);
    text_->hold_input();
}

void client_t::start_encryption(uint32_t a, uint32_t b)
{
    switch (encryption_) {
    case crypt_none:
        return;
    case crypt_gost: {
        const auto& f = channel_factories();
        if (!f.gost_decrypt || !f.gost_encrypt)
            BUG_exception::raise("assertion failed: %s", "GOST filters available");
        std::shared_ptr<network::incoming_filter> decrypt;
        std::shared_ptr<network::outcoming_filter> encrypt;
        {
            guard_t guard(record_lock_);
            decrypt = f.gost_decrypt(record_.password, a, b);
            encrypt = f.gost_encrypt(record_.password, a, b);
        }
        text_->lower().add_incoming_filter(decrypt);
        text_->lower().add_outcoming_filter(encrypt);
        text_->hold_input();
        return;
    }
    case crypt_tls: {
        if (server_key_)
            create_ssl_context(false);
        network::request_queue empty;
        text_->send(empty);
        return;
    }
    default:
        text_protocol_error::raise("unable to start encryption of unexpected type #%i", static_cast<int>(encryption_));
    }
}

void client_t::create_ssl_context(bool unverified)
{
    const auto& f = channel_factories();
    sh_context_t context;
    {
        guard_t guard(record_lock_);
        if (unverified) {
            if (tls_context_ && tls_unverified_) {
                context = tls_context_;
            } else {
                if (!f.tls_unverified)
                    BUG_exception::raise("assertion failed: %s", "TLS contexts available");
                context = f.tls_unverified();
            }
        } else {
            if (record_.certificates.empty())
                BUG_exception::raise("no way to create SSL context");
            if (!f.tls_client)
                BUG_exception::raise("assertion failed: %s", "TLS contexts available");
            context = f.tls_client(tls_context_, record_.certificates);
        }
        tls_unverified_ = unverified;
        tls_context_ = context;
    }
    text_->lower().set_context(context);
}

runtime::security::exchange::client& client_t::make_key_exchange(const runtime::lstr_t& text)
{
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (version_at_least(3, 62))
        mac = std::make_shared<runtime::hmac_md5_t>(text.ptr, text.len);
    if (!server_key_)
        BUG_exception::raise("assertion failed: %s", "server key accepted");
    exchange_ = std::make_shared<runtime::security::exchange::client>(*server_key_, mac);
    return *exchange_;
}

std::string client_t::new_challenge()
{
    challenge_ = std::make_unique<uint32_t[]>(8);
    return cmd::handler::base_impl::make_request_id(challenge_.get());
}

bool client_t::take_challenge(uint32_t (&words)[8])
{
    if (!challenge_)
        return false;
    std::copy(challenge_.get(), challenge_.get() + 8, words);
    challenge_.reset();
    return true;
}

}  // namespace network::proto::c2s
