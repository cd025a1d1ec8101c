#include "network/tls/debug.hpp"

#include <openssl/x509.h>

#include "network/start/statics.hpp"
#include "network/tls/bio.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/text/format.hpp"

using namespace runtime::logging;

namespace network::tls {

bool debug_enabled = false;

handle_t debug_handle(unsigned level) { return debug_enabled ? is_logged(SS_SSL, level) : 0; }

namespace {

const char* or_undef(const char* text) { return text ? text : "(undef)"; }

const char* content_type_part(int content_type, std::string& scratch)
{
    switch (content_type) {
    case 20: return " cipher";
    case 21: return " alert";
    case 22: return " handshake";
    case 23: return " data";
    case 256: return " header";
    case 4097: return "/TLS1 crypto-premaster";
    case 4098: return "/TLS1 crypto-cln-random";
    case 4099: return "/TLS1 crypto-srv-random";
    case 4100: return "/TLS1 crypto-master";
    case 4101: return "/TLS1 crypto-mac";
    case 4102: return "/TLS1 crypto-key";
    case 4103: return "/TLS1 crypto-IV";
    case 4104: return "/TLS1 crypto-fixed-IV";
    default:
        scratch = "content type #" + std::to_string(content_type);
        return scratch.c_str();
    }
}

const char* alert_level_part(int level)
{
    switch (level) {
    case 1: return "warning";
    case 2: return "fatal";
    default: return "unknown";
    }
}

const char* handshake_part(int type, std::string& scratch)
{
    switch (type) {
    case 0: return "hello request";
    case 1: return "client hello";
    case 2: return "server hello";
    case 3: return "DTLS1/hello verify request";
    case 4: return "new session ticket";
    case 11: return "certificate";
    case 12: return "server key exchange";
    case 13: return "request certificate";
    case 14: return "server finished";
    case 15: return "certificate verify";
    case 16: return "client key exchange";
    case 20: return "finished";
    case 22: return "certificate status";
    case 67: return "next protocol";
    default:
        scratch = "msg #" + std::to_string(type);
        return scratch.c_str();
    }
}

}  // namespace

std::string session_text(const SSL* ssl)
{
    if (!ssl)
        return std::string();
    std::string text = or_undef(SSL_get_version(ssl));
    text += '/';
    text += or_undef(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
    text += SSL_session_reused(ssl) ? "/reused" : "/new";
    return text;
}

std::string message_description(int version, int content_type, const void* buf, size_t len)
{
    const int major = (version >> 8) & 0xff;
    const int first = len ? static_cast<int>(static_cast<const signed char*>(buf)[0]) : -1;
    std::string scratch;
    std::string text = "SSL" + std::to_string(major ? major : 2);
    text += content_type_part(content_type, scratch);
    text += ", ";
    text += content_type == 21 ? alert_level_part(first) : handshake_part(first, scratch);
    return text;
}

void ssl_debug_msg(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void*)
{
    const handle_t h = debug_handle(LL_DEBUG3);
    if (!h)
        return;
    std::string version_text;
    if (ssl && SSL_get_version(ssl))
        version_text = SSL_get_version(ssl);
    else
        version_text = runtime::format("SSLv%d.%d", (version >> 8) & 0xff, version & 0xff);
    const char* direction = write_p == 0 ? "input" : write_p == 1 ? "output" : "unknown";
    message(h, "[%s] %s: %s, %lu byte%s", version_text.c_str(), direction,
            message_description(version, content_type, buf, len).c_str(), static_cast<unsigned long>(len),
            len == 1 ? "" : "s");
}

void ssl_info_callback(const SSL* ssl, int where, int ret)
{
    const handle_t h = debug_handle(LL_DEBUG3);
    if (!h)
        return;
    const char* side = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "undefined";
    if (where & SSL_CB_LOOP) {
        message(h, "TLS %s: %s", side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        message(h, "TLS %s alert: %s (%s)", (where & SSL_CB_READ) ? "read" : "write",
                SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret == 0)
            message(h, "TLS %s: failed in %s", side, SSL_state_string_long(ssl));
        else if (ret < 0)
            message(h, "TLS %s: error in %s", side, SSL_state_string_long(ssl));
    }
}

void log_x509(handle_t handle, X509* cert)
{
    if (!handle)
        return;
    if (!cert) {
        message(handle, "No x509 object to show");
        return;
    }
    runtime::ssl::bio_ptr bio(utils::new_string_writer());
    if (!bio)
        return;
    X509_print(bio.get(), cert);
    runtime::lstr_t rest(utils::written(bio.get()));
    while (!rest.empty()) {
        runtime::lstr_t line = rest.cut('\n');
        if (!line.empty() && line.ptr[line.len - 1] == '\r')
            --line.len;
        if (!line.empty())
            message(handle, "x509: %.*s", static_cast<int>(line.len), line.ptr);
    }
}

void log_ciphers(const char* role, const void* engine, const SSL* ssl)
{
    const handle_t h = debug_handle(LL_DEBUG3);
    if (!h)
        return;
    constexpr unsigned limit = 1000;
    unsigned count = 0;
    while (count < limit && SSL_get_cipher_list(ssl, static_cast<int>(count)))
        ++count;
    message(h, "Created %s implementation @%p supporting %u ciphers", role, engine, count);
    for (unsigned i = 0; i < count; ++i)
        message(h, "  %s", SSL_get_cipher_list(ssl, static_cast<int>(i)));
}

void log_session(const char* role, const void* engine, const SSL* ssl)
{
    const handle_t h = debug_handle(LL_DEBUG3);
    if (!h)
        return;
    const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    const char* version = SSL_get_version(ssl);
    message(h, "%s implementation @%p %suses session \"%s\" protocol and \"%s\" cipher", role, engine,
            SSL_session_reused(ssl) ? "re-" : "", version ? version : "(null)", cipher ? cipher : "(null)");
}

}  // namespace network::tls
