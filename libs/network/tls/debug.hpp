#pragma once
// Debug output of the TLS contexts and engines ("SSL" log subsystem), written
// only while the TLS debug switch read at start is on, and the texts shared by
// the debug lines and the engines' reports.

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "runtime/log/logging.hpp"

namespace network::tls {

// Set once at start from ZRVCSD_NETWORK_TLS_DEBUG.
extern bool debug_enabled;

// The handle of a debug line at `level`, 0 when the switch is off or the level
// is not logged: callers build their text only when it is not 0.
runtime::logging::handle_t debug_handle(unsigned level = runtime::logging::LL_ERROR);

// "<protocol>/<cipher>/new" or ".../reused"; empty without an SSL.
std::string session_text(const SSL* ssl);

// "SSL3 handshake, client hello": the description of one protocol message.
std::string message_description(int version, int content_type, const void* buf, size_t len);

// Message callback of SSL_set_msg_callback (argument unused).
void ssl_debug_msg(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void* arg);
// State callback of SSL_CTX_set_info_callback.
void ssl_info_callback(const SSL* ssl, int where, int ret);

// The certificate's dump, one record per non-empty line ("x509: ...").
void log_x509(runtime::logging::handle_t handle, X509* cert);
// The ciphers an engine offers (role "client" or "server"), at level 13.
void log_ciphers(const char* role, const void* engine, const SSL* ssl);
// The negotiated session of an engine (role "Client" or "Server"), at level 13.
void log_session(const char* role, const void* engine, const SSL* ssl);

}  // namespace network::tls
