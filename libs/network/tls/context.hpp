#pragma once
// TLS contexts: one SSL_CTX with what every connection of one kind shares
// (protocol floor, options, ciphers, certificates and keys, sessions, the
// check of the server's certificate), and the factory of its engines.
//
// Client contexts check the server: a chain to their CA list and the required
// extended key usage. An unchecked client context is only made on explicit
// request (make_plain_client_context), which is logged at WARNING.
//
// A context is shared by the engines it made and by whoever keeps it; after
// construction only a client context's saved session changes, under its lock.

#include <openssl/ssl.h>

#include <memory>
#include <set>
#include <string>

#include "runtime/crypto/gost-cert.hpp"
#include "runtime/crypto/gost_signature.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::tls {

class engine;

using sh_certificate_t = std::shared_ptr<runtime::security::gost_certificate_t>;

// Null first; otherwise by X509_cmp; a pointer is never less than itself.
struct certificate_less {
    bool operator()(const sh_certificate_t& a, const sh_certificate_t& b) const;
};
using certificate_list_t = std::set<sh_certificate_t, certificate_less>;

// Same object, or pairwise the same pointer or X509_cmp-equal certificates.
bool equal_certificates(const certificate_list_t& a, const certificate_list_t& b);

// The SSL_CTX extra-data index holding the required extended-key-usage NID of
// each context (an int, allocated with the SSL_CTX). Registered once at start.
void register_ctx_exdata();
int& ctx_exdata(SSL_CTX* ctx);

class context : public std::enable_shared_from_this<context> {
public:
    using shared = std::shared_ptr<context>;

    virtual ~context();
    virtual SSL_CTX* ctx() const = 0;
    // A new engine of the context's role.
    virtual std::shared_ptr<engine> create() const = 0;
    // Operations a kind does not provide are internal errors.
    virtual const certificate_list_t& certificates() const;
    virtual const X509* current_cert() const;
    virtual const std::string& cipher_list() const;
};

namespace common {

class context : public tls::context {
public:
    ~context() override;
    SSL_CTX* ctx() const override { return ctx_; }
    const std::string& cipher_list() const override { return cipher_list_; }

protected:
    // A new SSL_CTX of the role with the settings every context shares.
    explicit context(bool server);
    void apply_settings();
    // GOST R 34.10-2001 certificates are signed with GOST R 34.11-94, which
    // the default security level (2) refuses as too weak a digest; contexts
    // that carry or check them run at level 1, set before any certificate is
    // loaded.
    void allow_gost_certificates();
    // Stores `ciphers` and applies it ("DEFAULT" when empty): the last step of
    // every construction.
    void set_cipher_list(const runtime::lstr_t& ciphers);

    SSL_CTX* ctx_ = nullptr;
    std::string cipher_list_;
};

}  // namespace common

namespace impl::server {

class context : public common::context {
public:
    // Certificate chain and private key files (PEM key, or the runtime's own
    // key file format). An empty session id context turns the session cache
    // off; a non-empty ticket key must be 80 bytes.
    context(const char* cert_path, const char* key_path, const runtime::lstr_t& session_id_context,
            const runtime::lstr_t& ticket_key, const runtime::lstr_t& ciphers);
    context(const runtime::security::gost_certificate_t& cert, const runtime::security::gost_signature_t& key,
            const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key,
            const runtime::lstr_t& ciphers);
    ~context() override;

    std::shared_ptr<engine> create() const override;
    const X509* current_cert() const override { return current_; }

private:
    void set_session_cache(const runtime::lstr_t& session_id_context, const runtime::lstr_t& ticket_key);
    void use_certificate_file(const char* path);
    void use_private_key_file(const char* path);
    void use_certificate(const runtime::security::gost_certificate_t& cert);
    void use_private_key(const runtime::security::gost_signature_t& key);
    void check_key(const std::string& cert_name, const std::string& key_name);

    X509* current_ = nullptr;  // the leaf installed in the SSL_CTX, not owned
};

}  // namespace impl::server

namespace impl::client {

class context : public common::context {
public:
    context(bool validate, const certificate_list_t& certificates, const runtime::lstr_t& ciphers, int eku_nid);
    ~context() override;

    std::shared_ptr<engine> create() const override;
    const certificate_list_t& certificates() const override { return certificates_; }

    bool validates() const { return validate_; }
    int eku_nid() const { return eku_nid_; }

    // The session of the last connection, kept for the next one. `session`
    // is taken over (its reference is the context's now).
    void save_session(SSL_SESSION* session) const;
    // Gives the kept session, if any, to `ssl`; false when SSL_set_session fails.
    bool resume_session(SSL* ssl) const;

    static int verify_callback(int preverify, X509_STORE_CTX* store);

private:
    mutable runtime::syncers::spinlock lock_;
    mutable SSL_SESSION* session_ = nullptr;  // under lock_
    certificate_list_t certificates_;
    bool validate_;
    int eku_nid_;
};

}  // namespace impl::client

// A checking client context for `certificates` and the usage `eku_nid`:
// `current` itself (moved out) when it is a checking client context of the
// same certificates, usage and cipher list, else a new one.
context::shared make_client_context(context::shared& current, const certificate_list_t& certificates, int eku_nid,
                                    const runtime::lstr_t& ciphers);
// A client context that does not check the server at all: only for callers
// that choose so explicitly; every such context is logged at WARNING.
context::shared make_plain_client_context(int eku_nid, const runtime::lstr_t& ciphers);

}  // namespace network::tls
