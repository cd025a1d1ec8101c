// TLS contexts against openssl peers: the checking client context (CA list,
// extended key usage), the explicit unchecked one, reuse of contexts, server
// contexts from files and objects with their key fallbacks and sessions.
#include "network/tls/context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "log_capture.hpp"
#include "network/start/statics.hpp"
#include "network/tls/debug.hpp"
#include "network/tls/exceptions.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "runtime/time/time_units.hpp"
#include "tls_fixture.hpp"

using namespace network::tls;
using tls_test::has_text;
using tls_test::materials;
using tls_test::tls_debug_on;

namespace {

int agent_nid() { return runtime::security::nid_zarvo_server_auth; }

certificate_list_t list_of(std::initializer_list<std::string> names)
{
    certificate_list_t list;
    for (const auto& name : names)
        list.insert(tls_test::materials_t::cert(materials().path(name)));
    return list;
}



// The text of the exception E that `f` throws.
template <class E, class F>
std::string error_text(F&& f)
{
    try {
        f();
    } catch (const typename E::shell& e) {
        return e.what();
    }
    return "no exception";
}
template <class F>
std::string bug_text(F&& f)
{
    return error_text<exceptions_namespace::BUG_exception>(f);
}
template <class F>
std::string ssl_error_text(F&& f)
{
    return error_text<exceptions_namespace::SSL_exception>(f);
}

class TlsContext : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(materials().ok()) << materials().log(); }
};

}  // namespace

// The checking client context against s_server (TLS 1.2, GOST): which server
// certificates pass the chain and usage checks.
TEST_F(TlsContext, ClientChecksChainAndUsage)
{
    struct row_t {
        const char* leaf;
        bool accepted;
        long verify;
        const char* log;  // a debug line the refusal writes
    } rows[] = {
        {"agent", true, X509_V_OK, nullptr},
        {"both", true, X509_V_OK, nullptr},
        {"no_eku", true, X509_V_OK, nullptr},  // no extension at all passes
        {"server_auth", false, X509_V_ERR_INVALID_PURPOSE,
         "Missed extended key usage record: TLS Zarvo Server Authentication"},
        {"other_ca", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, nullptr},
        {"rsa_srv", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, nullptr},
        // Signed by the listed CA with the usage, but not a GOST key.
        {"rsa_under_gost", false, X509_V_ERR_APPLICATION_VERIFICATION, "Refused server certificate because of"},
    };
    tls_debug_on debug;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.leaf);
        log_capture capture("SSL:DEBUG3");
        auto ctx = std::make_shared<impl::client::context>(true, list_of({"ca.pem"}), "", agent_nid());
        tls_test::s_server_t server(std::string(row.leaf) + ".pem", std::string(row.leaf) + ".key", "-tls1_2");
        ASSERT_NE(server.port(), 0) << server.output();
        const auto result = tls_test::connect_tls(ctx->ctx(), server.port());
        EXPECT_EQ(result.ok, row.accepted) << result.errors;
        EXPECT_EQ(result.verify, row.verify);
        if (row.accepted) {
            EXPECT_EQ(result.version, "TLSv1.2");
            EXPECT_NE(result.cipher.find("GOST"), std::string::npos) << result.cipher;
        }
        if (row.log) {
            EXPECT_TRUE(has_text(capture.texts(), row.log));
        }
    }
}

// Two CA certificates: servers under either pass, one under neither fails.
TEST_F(TlsContext, ClientWithTwoAuthorities)
{
    auto ctx = std::make_shared<impl::client::context>(true, list_of({"ca.pem", "ca2.pem"}), "", agent_nid());
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->ctx()))), 2);
    for (const char* leaf : {"agent", "other_ca"}) {
        tls_test::s_server_t server(std::string(leaf) + ".pem", std::string(leaf) + ".key", "-tls1_2");
        EXPECT_TRUE(tls_test::connect_tls(ctx->ctx(), server.port()).ok) << leaf;
    }
    tls_test::s_server_t rsa("rsa_srv.pem", "rsa_srv.key", "");
    EXPECT_FALSE(tls_test::connect_tls(ctx->ctx(), rsa.port()).ok);
}

// The unchecked context is made only on request and says so at WARNING; it
// connects to any server, also over TLS 1.3 with an RSA key.
TEST_F(TlsContext, PlainClientIsExplicitAndLogged)
{
    log_capture capture("SSL:WARNING");
    auto ctx = make_plain_client_context(agent_nid(), "");
    const auto texts = capture.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.find("does not check the server") != std::string::npos; }),
              1);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx->ctx()), SSL_VERIFY_NONE);
    tls_test::s_server_t rsa("rsa_srv.pem", "rsa_srv.key", "");
    const auto result = tls_test::connect_tls(ctx->ctx(), rsa.port());
    EXPECT_TRUE(result.ok) << result.errors;
    EXPECT_EQ(result.version, "TLSv1.3");
    auto checking = std::make_shared<impl::client::context>(true, list_of({"ca.pem"}), "", agent_nid());
    EXPECT_EQ(SSL_CTX_get_verify_mode(checking->ctx()), SSL_VERIFY_PEER);
}

// A connection without a context is refused rather than run unchecked.
TEST_F(TlsContext, ConnectionWithoutContextIsRefused)
{
    EXPECT_EQ(ssl_error_text([] { require_context(nullptr, "ssl://127.0.0.1:2193"); }),
              "unable to start TLS on \"ssl://127.0.0.1:2193\" because of no TLS context is set");
    const context::shared ctx = make_plain_client_context(0, "");
    EXPECT_EQ(&require_context(ctx, "x"), &ctx);
}

// Contexts share settings: TLS 1.2 floor, options by name, security level 1
// for GOST, the cipher list as given.
TEST_F(TlsContext, CommonSettings)
{
    auto ctx = std::make_shared<impl::client::context>(true, list_of({"ca.pem"}), "", agent_nid());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->ctx()), TLS1_2_VERSION);
    const uint64_t options = SSL_CTX_get_options(ctx->ctx());
    EXPECT_EQ(options & (SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF),
              SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    EXPECT_EQ(options & SSL_OP_ALLOW_UNSAFE_LEGACY_RENEGOTIATION, 0u);
    EXPECT_EQ(SSL_CTX_get_mode(ctx->ctx()) & (SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS),
              SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx->ctx()), 1);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->ctx()), SSL_SESS_CACHE_OFF);
    EXPECT_EQ(ctx->cipher_list(), "");
    EXPECT_EQ(ctx_exdata(ctx->ctx()), agent_nid());

    EXPECT_NE(ssl_error_text([] { impl::client::context(true, {}, "NO-SUCH-CIPHER", 0); })
                  .find("unable to set cipher list to \"NO-SUCH-CIPHER\" because of "),
              std::string::npos);
    auto rsa = std::make_shared<impl::server::context>(materials().path("rsa_srv.pem").c_str(),
                                                       materials().path("rsa_srv.key").c_str(), "", "", "");
    EXPECT_EQ(SSL_CTX_get_security_level(rsa->ctx()), 2);  // no GOST certificate: the default stays
}

TEST_F(TlsContext, ExtraDataAndRefusedOperations)
{
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(ctx_exdata(raw), 0);  // allocated with every SSL_CTX
    int* held = static_cast<int*>(SSL_CTX_get_ex_data(raw, context_exdata_index));
    SSL_CTX_set_ex_data(raw, context_exdata_index, nullptr);
    EXPECT_EQ(bug_text([&] { ctx_exdata(raw); }),
              "assertion failed: ptr && \"SSL_CTX ex data must be set\"");
    SSL_CTX_set_ex_data(raw, context_exdata_index, held);
    SSL_CTX_free(raw);

    auto client = std::make_shared<impl::client::context>(false, certificate_list_t(), "", 0);
    EXPECT_EQ(bug_text([&] { client->current_cert(); }),
              "not implemented: virtual const x509_st* network::tls::context::current_cert() const");
    auto server = std::make_shared<impl::server::context>(materials().path("agent.pem").c_str(),
                                                          materials().path("agent.key").c_str(), "", "", "");
    EXPECT_EQ(bug_text([&] { server->certificates(); }),
              "not implemented: virtual const network::tls::certificate_list_t& "
              "network::tls::context::certificates() const");
    ASSERT_NE(server->current_cert(), nullptr);
    EXPECT_EQ(X509_cmp(server->current_cert(), materials().cert(materials().path("agent.pem"))->x509()), 0);
}

// make_client_context reuses only a checking client context of the same
// certificates (any order), usage and cipher list.
TEST_F(TlsContext, ClientContextReuse)
{
    const auto a = tls_test::materials_t::cert(materials().path("ca.pem"));
    const auto b = tls_test::materials_t::cert(materials().path("ca2.pem"));
    const auto b_again = tls_test::materials_t::cert(materials().path("ca2.pem"));
    certificate_list_t ab, ba, abc;
    ab.insert(a);
    ab.insert(b);
    ba.insert(b_again);
    ba.insert(a);
    EXPECT_TRUE(equal_certificates(ab, ba));
    abc = ab;
    abc.insert(tls_test::materials_t::cert(materials().path("agent.pem")));
    EXPECT_FALSE(equal_certificates(ab, abc));

    context::shared current;
    current = make_client_context(current, ab, agent_nid(), "");
    ASSERT_TRUE(current);
    context::shared kept = current;
    EXPECT_EQ(make_client_context(current, ba, agent_nid(), ""), kept);
    EXPECT_FALSE(current) << "the reused context is moved out";

    struct row_t {
        const char* what;
        const certificate_list_t* list;
        int nid;
        const char* ciphers;
    } rows[] = {
        {"one certificate more", &abc, agent_nid(), ""},
        {"other usage", &ab, 0, ""},
        {"other ciphers", &ab, agent_nid(), "HIGH"},
    };
    for (const auto& row : rows) {
        current = kept;
        EXPECT_NE(make_client_context(current, *row.list, row.nid, row.ciphers), kept) << row.what;
    }
    // An unchecked context is never taken for a checking one.
    current = make_plain_client_context(agent_nid(), "");
    const context::shared plain = current;
    auto made = make_client_context(current, certificate_list_t(), agent_nid(), "");
    EXPECT_NE(made, plain);
    EXPECT_TRUE(static_cast<impl::client::context&>(*made).validates());
}

namespace {

// s_client against a server context; its output.
std::string s_client(int port, const std::string& ca, const std::string& options)
{
    tls_test::process_t client(materials().openssl() + " s_client -connect 127.0.0.1:" + std::to_string(port) +
                                   " -CAfile " + ca +
                                   " -purpose any -cipher DEFAULT:@SECLEVEL=1 " + options,
                               materials().path("s_client." + std::to_string(port) + ".out"));
    client.wait();
    return client.output();
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A runtime key and its self-signed certificate with the agent's usage, the
// certificate saved as PEM.
struct self_signed_t {
    explicit self_signed_t(const std::string& pem_path)
    {
        key.generate();
        std::string subject = "/CN=localhost";
        cert.create(key, subject);
        cert.sign(cert, key, "zarvoServerAuth", 2 * 86400 * runtime::time::ticks_per_second);
        cert.save(pem_path.c_str());
    }
    runtime::security::gost_signature_t key;
    runtime::security::gost_certificate_t cert;
};

}  // namespace

// Server contexts from files: s_client -reconnect resumes with a session id
// context (TLS 1.2, GOST and RSA), and a TLS 1.3 client resumes through its
// ticket (s_client drops the connection before the ticket arrives there).
TEST_F(TlsContext, ServerFromFilesResumesSessions)
{
    struct row_t {
        const char* cert;
        const char* key;
        const char* ca;
        const char* options;
    } rows[] = {
        {"agent_chain.pem", "agent.key", "ca.pem", "-tls1_2"},
        {"rsa_srv.pem", "rsa_srv.key", "rsa_ca.pem", "-tls1_2 -no_ticket"},
    };
    const std::string ticket_key(80, 'k');
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.cert) + " " + row.options);
        auto ctx = std::make_shared<impl::server::context>(materials().path(row.cert).c_str(),
                                                           materials().path(row.key).c_str(), "zarvo-test",
                                                           runtime::lstr_t(ticket_key), "");
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->ctx()), SSL_SESS_CACHE_SERVER);
        EXPECT_NE(SSL_CTX_get_options(ctx->ctx()) & SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION, 0u);
        tls_test::tls_server_t server(ctx->ctx());
        const std::string out =
            s_client(server.port(), materials().path(row.ca), std::string(row.options) + " -reconnect");
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        EXPECT_NE(out.find("Protocol  : TLSv1.2"), std::string::npos) << out;
        EXPECT_GE(count_of(out, "Reused, "), 5u) << out;
    }

    auto ctx = std::make_shared<impl::server::context>(materials().path("rsa_srv.pem").c_str(),
                                                       materials().path("rsa_srv.key").c_str(), "zarvo-test",
                                                       runtime::lstr_t(ticket_key), "");
    tls_test::tls_server_t server(ctx->ctx());
    auto client = make_plain_client_context(0, "");
    SSL_SESSION* session = nullptr;
    const auto first = tls_test::connect_tls(client->ctx(), server.port(), &session);
    const auto second = tls_test::connect_tls(client->ctx(), server.port(), &session);
    SSL_SESSION_free(session);
    EXPECT_EQ(first.version, "TLSv1.3") << first.errors;
    EXPECT_FALSE(first.reused);
    EXPECT_TRUE(second.reused) << second.errors;
}

// Without a session id context the cache is off: no resumption by session id.
TEST_F(TlsContext, ServerWithoutSessionIdContextKeepsNoCache)
{
    auto ctx = std::make_shared<impl::server::context>(materials().path("agent.pem").c_str(),
                                                       materials().path("agent.key").c_str(), "", "", "");
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx->ctx()), SSL_SESS_CACHE_OFF);
    tls_test::tls_server_t server(ctx->ctx());
    const std::string out = s_client(server.port(), materials().path("ca.pem"), "-tls1_2 -no_ticket -reconnect");
    EXPECT_EQ(count_of(out, "Reused, "), 0u) << out;
    EXPECT_GE(count_of(out, "New, "), 6u) << out;
}

// Key files: PEM, the runtime's own format (after the silent failure of the
// first attempt), and a file neither reader accepts.
TEST_F(TlsContext, ServerKeyFileFallbacks)
{
    temp_dir_t dir;
    self_signed_t self(dir / "self.pem");
    auto& key = self.key;
    key.save_private((dir / "self.pri").c_str(), false);
    put_file(dir / "garbage.key", "neither PEM nor a key file\n");

    auto ctx = std::make_shared<impl::server::context>((dir / "self.pem").c_str(), (dir / "self.pri").c_str(),
                                                       "id", "", "");
    tls_test::tls_server_t server(ctx->ctx());
    const std::string out = s_client(server.port(), dir / "self.pem", "-tls1_2");
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;

    const std::string both = ssl_error_text([&] {
        impl::server::context((dir / "self.pem").c_str(), (dir / "garbage.key").c_str(), "", "", "");
    });
    EXPECT_EQ(both.rfind("unable to load \"" + (dir / "garbage.key") + "\" as private key in PEM becuase of ", 0), 0u)
        << both;
    EXPECT_NE(both.find(" and as pri-file because of "), std::string::npos) << both;

    // A PEM key that does not belong to the certificate: the library refuses
    // it as it is installed, so both readers are named.
    const std::string mismatch = ssl_error_text([&] {
        impl::server::context((dir / "self.pem").c_str(), materials().path("agent.key").c_str(), "", "", "");
    });
    EXPECT_NE(mismatch.find("key values mismatch"), std::string::npos) << mismatch;
    EXPECT_NE(mismatch.find(" and as pri-file because of "), std::string::npos) << mismatch;
}

TEST_F(TlsContext, ServerConstructionErrors)
{
    const std::string cert = materials().path("agent.pem"), key = materials().path("agent.key");
    EXPECT_EQ(ssl_error_text([&] { impl::server::context("/nonexistent/c.pem", key.c_str(), "", "", ""); }),
              "unable to create SSL context because certficate file \"/nonexistent/c.pem\" does not exist");
    EXPECT_EQ(ssl_error_text([&] { impl::server::context(cert.c_str(), "/nonexistent/k.pem", "", "", ""); }),
              "unable to create SSL context because key file \"/nonexistent/k.pem\" does not exist");
    EXPECT_EQ(ssl_error_text([&] { impl::server::context(key.c_str(), key.c_str(), "", "", ""); })
                  .rfind("invalid certificate file \"" + key + "\" because of ", 0),
              0u);
    const std::string long_id(33, 'i');
    EXPECT_EQ(ssl_error_text([&] { impl::server::context(cert.c_str(), key.c_str(), runtime::lstr_t(long_id), "", ""); })
                  .rfind("unable to set session id context because of ", 0),
              0u);
    for (size_t length : {47u, 48u, 79u, 81u}) {
        const std::string ticket(length, 't');
        EXPECT_EQ(bug_text([&] {
                      impl::server::context(cert.c_str(), key.c_str(), "", runtime::lstr_t(ticket), "");
                  }),
                  "assertion failed: 80 == _ticket_key.Len")
            << length;
    }
}

// A server context from certificate and key objects.
TEST_F(TlsContext, ServerFromObjects)
{
    temp_dir_t dir;
    self_signed_t self(dir / "self.pem");
    const auto& key = self.key;
    const auto& cert = self.cert;

    auto ctx = std::make_shared<impl::server::context>(cert, key, "id", "", "");
    EXPECT_EQ(X509_cmp(ctx->current_cert(), cert.x509()), 0);
    tls_test::tls_server_t server(ctx->ctx());
    const std::string out = s_client(server.port(), dir / "self.pem", "-tls1_2 -reconnect");
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_GE(count_of(out, "Reused, "), 5u) << out;

    runtime::security::gost_signature_t other;
    other.generate();
    EXPECT_EQ(ssl_error_text([&] { impl::server::context(cert, other, "", "", ""); })
                  .rfind("invalid \"" + other.uuid() + "\" private key because of ", 0),
              0u);
}

namespace {

// A holder without a certificate sorts like a missing one, before every real
// certificate, instead of reaching X509_cmp with no certificate.
TEST(CertificateList, EmptyHoldersSortFirstAndCompareEqual)
{
    const auto real = tls_test::materials_t::cert(materials().path("ca.pem"));
    const auto empty = std::make_shared<runtime::security::gost_certificate_t>();
    const auto other_empty = std::make_shared<runtime::security::gost_certificate_t>();
    certificate_list_t list{real, empty, nullptr};
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(*list.begin(), nullptr);
    EXPECT_EQ(*std::next(list.begin()), empty);
    EXPECT_EQ(*list.rbegin(), real);
    EXPECT_FALSE(list.insert(other_empty).second);
    EXPECT_TRUE(network::tls::equal_certificates(certificate_list_t{empty, real}, certificate_list_t{other_empty, real}));
    EXPECT_FALSE(network::tls::equal_certificates(certificate_list_t{empty}, certificate_list_t{real}));
}

}  // namespace
