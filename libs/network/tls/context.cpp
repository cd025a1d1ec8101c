#include "network/tls/context.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "network/start/statics.hpp"
#include "network/tls/bio.hpp"
#include "network/tls/debug.hpp"
#include "network/tls/engine.hpp"
#include "network/tls/exceptions.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/files/file_path.hpp"

using exceptions_namespace::BUG_exception;
using exceptions_namespace::SSL_exception;
using namespace runtime::logging;

namespace network::tls {

namespace {

std::string ssl_errors() { return runtime::ssl::errors_text(); }

std::string session_id_hex(SSL_SESSION* session)
{
    unsigned length = 0;
    const unsigned char* id = SSL_SESSION_get_id(session, &length);
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

int on_new_session(SSL* ssl, SSL_SESSION* session)
{
    if (const handle_t h = debug_handle(LL_DEBUG3))
        message(h, "Session '%s' created in context %p", session_id_hex(session).c_str(),
                static_cast<void*>(SSL_get_SSL_CTX(ssl)));
    return 0;  // OpenSSL keeps the only reference
}

void on_remove_session(SSL_CTX* ctx, SSL_SESSION* session)
{
    if (const handle_t h = debug_handle(LL_DEBUG3))
        message(h, "Session '%s' removed in context %p", session_id_hex(session).c_str(), static_cast<void*>(ctx));
}

void exdata_new(void*, void* ptr, CRYPTO_EX_DATA* ad, int idx, long, void*)
{
    if (ptr) {
        *static_cast<int*>(ptr) = 0;
        if (const handle_t h = debug_handle())
            message(h, "SSL_CTX exdata: initialized 0x%p", ptr);
        return;
    }
    auto* value = static_cast<int*>(OPENSSL_zalloc(sizeof(int)));
    if (!value)
        return;
    if (!CRYPTO_set_ex_data(ad, idx, value)) {
        OPENSSL_free(value);
        return;
    }
    if (const handle_t h = debug_handle())
        message(h, "SSL_CTX exdata: allocated 0x%p", static_cast<void*>(value));
}

void exdata_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    if (!ptr)
        return;
    if (const handle_t h = debug_handle())
        message(h, "SSL_CTX exdata: freed 0x%p", ptr);
    OPENSSL_free(ptr);
}

// Whether a certificate carries a GOST R 34.10-2001 key or signature.
bool is_gost(X509* cert)
{
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key && EVP_PKEY_get_base_id(key) == NID_id_GostR3410_2001)
        return true;
    int md = 0, pk = 0;
    return OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk) && pk == NID_id_GostR3410_2001;
}

// Whether any certificate of a PEM chain file is GOST; false when unreadable
// (the load that follows reports why).
bool chain_file_has_gost(const char* path)
{
    bool found = false;
    if (runtime::ssl::bio_ptr bio{BIO_new_file(path, "r")}) {
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            found = found || is_gost(cert);
            X509_free(cert);
        }
    }
    ERR_clear_error();
    return found;
}

std::string x509_text(X509* cert)
{
    runtime::ssl::bio_ptr bio(utils::new_string_writer());
    if (!bio || !cert)
        return std::string();
    X509_print(bio.get(), cert);
    return utils::written(bio.get());
}

}  // namespace

// ---- certificate lists ----

bool certificate_less::operator()(const sh_certificate_t& a, const sh_certificate_t& b) const
{
    if (a == b)
        return false;
    // Holders without a certificate sort first, as null holders do.
    const X509* x = a ? a->x509() : nullptr;
    const X509* y = b ? b->x509() : nullptr;
    if (!x || !y)
        return !x && (y || (!a && b));
    return X509_cmp(x, y) < 0;
}

bool equal_certificates(const certificate_list_t& a, const certificate_list_t& b)
{
    if (&a == &b)
        return true;
    if (a.size() != b.size())
        return false;
    return std::equal(a.begin(), a.end(), b.begin(), [](const sh_certificate_t& x, const sh_certificate_t& y) {
        return !certificate_less()(x, y) && !certificate_less()(y, x);
    });
}

// ---- extra data ----

void register_ctx_exdata()
{
    context_exdata_index =
        CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, exdata_new, nullptr, exdata_free);
    if (context_exdata_index < 0)
        SSL_exception::raise("unable to get new SSL_CTX exdata index because of %s", ssl_errors().c_str());
}

int& ctx_exdata(SSL_CTX* ctx)
{
    auto* ptr = ctx ? static_cast<int*>(SSL_CTX_get_ex_data(ctx, context_exdata_index)) : nullptr;
    if (!ptr)
        BUG_exception::raise("assertion failed: %s", "ptr && \"SSL_CTX ex data must be set\"");
    return *ptr;
}

// ---- the interface ----

context::~context() = default;

const certificate_list_t& context::certificates() const
{
    BUG_exception::raise("not implemented: %s",
                         "virtual const network::tls::certificate_list_t& network::tls::context::certificates() const");
}

const X509* context::current_cert() const
{
    BUG_exception::raise("not implemented: %s", "virtual const x509_st* network::tls::context::current_cert() const");
}

const std::string& context::cipher_list() const
{
    BUG_exception::raise("not implemented: %s", "virtual const string& network::tls::context::cipher_list() const");
}

// ---- common part ----

namespace common {

context::context(bool server)
{
    ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx_)
        SSL_exception::raise("unable to create SSL context because of %s", ssl_errors().c_str());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (const handle_t h = debug_handle())
        message(h, "Created SSL common context implementation @%p", static_cast<void*>(this));
    apply_settings();
}

context::~context()
{
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL common context implementation @%p", static_cast<void*>(this));
    SSL_CTX_free(ctx_);
}

void context::apply_settings()
{
    // Key-exchange groups: the library's defaults. The options by name (the
    // older numeric value would re-enable unsafe legacy renegotiation here);
    // an unexpected end of stream reads as a plain end, as before 3.0.
    SSL_CTX_set_options(ctx_, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    if (debug_enabled) {
        SSL_CTX_sess_set_new_cb(ctx_, on_new_session);
        SSL_CTX_sess_set_remove_cb(ctx_, on_remove_session);
        SSL_CTX_set_info_callback(ctx_, ssl_info_callback);
    }
}

void context::allow_gost_certificates() { SSL_CTX_set_security_level(ctx_, 1); }

void context::set_cipher_list(const runtime::lstr_t& ciphers)
{
    cipher_list_ = ciphers.to_string();
    const char* list = cipher_list_.empty() ? "DEFAULT" : cipher_list_.c_str();
    if (SSL_CTX_set_cipher_list(ctx_, list) != 1)
        SSL_exception::raise("unable to set cipher list to \"%s\" because of %s", list, ssl_errors().c_str());
    if (const handle_t h = debug_handle())
        message(h, "%p: cipher list is set to '%s'", static_cast<void*>(this), list);
}

}  // namespace common

// ---- server contexts ----

namespace impl::server {

context::context(const char* cert_path, const char* key_path, const runtime::lstr_t& session_id_context,
                 const runtime::lstr_t& ticket_key, const runtime::lstr_t& ciphers)
    : common::context(true)
{
    set_session_cache(session_id_context, ticket_key);
    if (chain_file_has_gost(cert_path))
        allow_gost_certificates();
    use_certificate_file(cert_path);
    use_private_key_file(key_path);
    check_key(cert_path, key_path);
    set_cipher_list(ciphers);
}

context::context(const runtime::security::gost_certificate_t& cert, const runtime::security::gost_signature_t& key,
                 const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key,
                 const runtime::lstr_t& ciphers)
    : common::context(true)
{
    set_session_cache(session_id_context, ticket_key);
    allow_gost_certificates();
    use_certificate(cert);
    use_private_key(key);
    check_key(cert.key_uuid(), key.uuid());
    set_cipher_list(ciphers);
}

context::~context()
{
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL server context implementation @%p", static_cast<void*>(this));
}

void context::set_session_cache(const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key)
{
    // OpenSSL 3.0 takes 80 bytes of ticket keys: name, HMAC secret, AES key.
    constexpr size_t ticket_key_size = 80;
    if (!ticket_key.empty()) {
        if (ticket_key.len != ticket_key_size)
            BUG_exception::raise("assertion failed: %s", "80 == _ticket_key.Len");
        SSL_CTX_set_tlsext_ticket_keys(ctx_, const_cast<char*>(ticket_key.ptr), ticket_key_size);
    }
    if (session_id_context.empty()) {
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    } else {
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
        // At most 32 bytes; a longer one is refused, not cut.
        if (SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>(session_id_context.ptr),
                                           session_id_context.len) != 1)
            SSL_exception::raise("unable to set session id context because of %s", ssl_errors().c_str());
    }
    SSL_CTX_set_options(ctx_, SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
}

namespace {
void require_file(const char* path, const char* what)
{
    if (!path || !runtime::file::path_t(runtime::lstr_t(path)).exists())
        SSL_exception::raise("unable to create SSL context because %s file \"%s\" does not exist", what,
                             path ? path : "");
}
}  // namespace

void context::use_certificate_file(const char* path)
{
    require_file(path, "certficate");
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx_, path) != 1)
        SSL_exception::raise("invalid %s file \"%s\" because of %s", "certificate", path, ssl_errors().c_str());
}

void context::use_private_key_file(const char* path)
{
    require_file(path, "key");
    auto try_runtime_key = [&] {
        runtime::security::gost_signature_t key;
        key.load_private(path);
        use_private_key(key);
    };
    try {
        try_runtime_key();
        return;
    } catch (const exceptions::impl::exception::shell&) {
    } catch (const std::exception&) {
    }
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey_file(ctx_, path, SSL_FILETYPE_PEM) == 1)
        return;
    const std::string pem_reason = ssl_errors();
    try {
        try_runtime_key();
    } catch (const exceptions::impl::exception::shell& e) {
        SSL_exception::raise_because(e,
                                     "unable to load \"%s\" as private key in PEM becuase of %s and as pri-file "
                                     "because of %s",
                                     path, pem_reason.c_str(), e.what());
    }
}

void context::use_certificate(const runtime::security::gost_certificate_t& cert)
{
    ERR_clear_error();
    // SSL_CTX_use_certificate takes its own reference on the certificate.
    if (!cert.x509() || SSL_CTX_use_certificate(ctx_, cert.x509()) != 1)
        SSL_exception::raise("unable to use certificate \"%s\" because of %s", cert.key_uuid().c_str(),
                             ssl_errors().c_str());
}

void context::use_private_key(const runtime::security::gost_signature_t& key)
{
    EVP_PKEY* pkey = key.evp_pkey();
    ERR_clear_error();
    if (SSL_CTX_use_PrivateKey(ctx_, pkey) != 1)
        SSL_exception::raise("invalid \"%s\" private key because of %s", key.uuid().c_str(), ssl_errors().c_str());
}

void context::check_key(const std::string& cert_name, const std::string& key_name)
{
    ERR_clear_error();
    if (SSL_CTX_check_private_key(ctx_) != 1)
        SSL_exception::raise("incompatible certificate \"%s\" and key \"%s\" because of %s", cert_name.c_str(),
                             key_name.c_str(), ssl_errors().c_str());
    SSL_CTX_set_current_cert(ctx_, SSL_CERT_SET_FIRST);
    current_ = SSL_CTX_get0_certificate(ctx_);
    if (const handle_t h = debug_handle())
        message(h, "Created SSL server context implementation @%p", static_cast<void*>(this));
}

std::shared_ptr<engine> context::create() const
{
    return tls::server::engine::make(std::const_pointer_cast<tls::context>(shared_from_this()));
}

}  // namespace impl::server

// ---- client contexts ----

namespace impl::client {

context::context(bool validate, const certificate_list_t& certificates, const runtime::lstr_t& ciphers, int eku_nid)
    : common::context(false), certificates_(certificates), validate_(validate), eku_nid_(eku_nid)
{
    // Sessions are resumed only through the session this context keeps.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    ctx_exdata(ctx_) = eku_nid;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
    // A certificate whose only extended key usage is the agent's fails the
    // library's server purpose; the verify callback checks the usage instead.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    // The CA certificates and the server's are GOST R 34.10-2001 ones.
    allow_gost_certificates();
    if (validate) {
        if (const handle_t h = debug_handle())
            message(h, "%s", "Set SSL_VERIFY_PEER callback");
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, verify_callback);
        for (const auto& cert : certificates) {
            if (!cert || !cert->x509())
                continue;
            if (const handle_t h = debug_handle(LL_DEBUG)) {
                std::string text;
                cert->print(text);
                message(h, "Add certificate to CA list:\n%s", text.c_str());
            }
            runtime::ssl::owned_t<X509, runtime::ssl::release_x509> copy(X509_dup(cert->x509()));
            ERR_clear_error();
            if (!copy || SSL_CTX_add_client_CA(ctx_, copy.get()) != 1)
                SSL_exception::raise("unable to add client CA certificate because of %s", ssl_errors().c_str());
            if (X509_STORE_add_cert(store, copy.get()) != 1)
                SSL_exception::raise("unable to add certificate because of %s", ssl_errors().c_str());
        }
    }
    set_cipher_list(ciphers);
    if (const handle_t h = debug_handle())
        message(h, "Created SSL client context implementation @%p (validate=%s certificates=%u)",
                static_cast<void*>(this), validate ? "yes" : "no", static_cast<unsigned>(certificates.size()));
}

context::~context()
{
    SSL_SESSION_free(session_);
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL client context implementation @%p", static_cast<void*>(this));
}

void context::save_session(SSL_SESSION* session) const
{
    SSL_SESSION* replaced;
    {
        runtime::syncers::spinlock::guard_t guard(lock_);
        replaced = session_;
        session_ = session;
    }
    SSL_SESSION_free(replaced);
}

bool context::resume_session(SSL* ssl) const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return !session_ || SSL_set_session(ssl, session_) == 1;
}

int context::verify_callback(int preverify, X509_STORE_CTX* store)
{
    try {
        X509* current = X509_STORE_CTX_get_current_cert(store);
        if (const handle_t h = debug_handle(LL_DEBUG)) {
            const int error = X509_STORE_CTX_get_error(store);
            const bool failed = error != X509_V_OK;
            message(h, "Verify callback: preverify=%d, depth=%d%s%s%s, certificate:\n%s", preverify,
                    X509_STORE_CTX_get_error_depth(store), failed ? ", error=\"" : "",
                    failed ? X509_verify_cert_error_string(error) : "", failed ? "\"" : "",
                    x509_text(current).c_str());
        }
        if (!preverify)
            return 0;
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        const int nid = ssl ? ctx_exdata(SSL_get_SSL_CTX(ssl)) : 0;
        if (nid == 0)
            return 1;
        // Taken as the runtime's certificate holder, which accepts GOST R
        // 34.10-2001 keys only: a server certificate of another key type is
        // refused here (the holder throws).
        try {
            const runtime::security::gost_certificate_t leaf(X509_STORE_CTX_get0_cert(store));
            if (leaf.verify_ext_key_usage(nid))
                return 1;
        } catch (const exceptions::impl::exception::shell& e) {
            if (const handle_t h = debug_handle())
                message(h, "Refused server certificate because of %s", e.what());
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
            return 0;
        }
        if (const handle_t h = debug_handle())
            message(h, "Missed extended key usage record: %s", OBJ_nid2ln(nid));
        X509_STORE_CTX_set_error(store, X509_V_ERR_INVALID_PURPOSE);
        return 0;
    } catch (...) {
        // Nothing may cross the crypto library: a failed check refuses.
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

std::shared_ptr<engine> context::create() const
{
    return tls::client::engine::make(std::const_pointer_cast<tls::context>(shared_from_this()));
}

}  // namespace impl::client

// ---- factories ----

context::shared make_client_context(context::shared& current, const certificate_list_t& certificates, int eku_nid,
                                    const runtime::lstr_t& ciphers)
{
    // Only a checking client context is reused, and only for the same usage:
    // anything else would weaken the check asked for.
    if (auto* client = dynamic_cast<impl::client::context*>(current.get())) {
        if (client->validates() && client->eku_nid() == eku_nid &&
            equal_certificates(client->certificates(), certificates) &&
            runtime::lstr_t(client->cipher_list()) == ciphers)
            return std::move(current);
    }
    return std::make_shared<impl::client::context>(true, certificates, ciphers, eku_nid);
}

const context::shared& require_context(const context::shared& given, const char* where)
{
    if (!given)
        SSL_exception::raise("unable to start TLS on \"%s\" because of no TLS context is set", where ? where : "");
    return given;
}

context::shared make_plain_client_context(int eku_nid, const runtime::lstr_t& ciphers)
{
    auto made = std::make_shared<impl::client::context>(false, certificate_list_t(), ciphers, eku_nid);
    if (const handle_t h = is_logged(SS_SSL, LL_WARNING))
        message(h, "TLS client context @%p does not check the server certificate", static_cast<void*>(made.get()));
    return made;
}

}  // namespace network::tls
