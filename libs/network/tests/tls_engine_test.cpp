// TLS engines: client engines over a socket to openssl s_server (checks,
// failures, session reuse), and in-process pairs of engines exchanging
// request queues (record sizes, arbitrary splits of the received bytes,
// failures of the server side, shutdown).
#include "network/tls/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "log_capture.hpp"
#include "runtime/debug/monitoring.hpp"
#include "network/queue/requests.hpp"
#include "network/tls/bio.hpp"
#include "network/tls/context.hpp"
#include "network/tls/debug.hpp"
#include "network/tls/exceptions.hpp"
#include "tls_fixture.hpp"

using namespace network::tls;
using network::request_queue;
using tls_test::has_text;
using tls_test::materials;
using tls_test::tls_debug_on;

namespace {

int agent_nid() { return runtime::security::nid_zarvo_server_auth; }

request_queue bytes_queue(const std::string& bytes) { return network::impl::make_request_from_cloned_data(bytes.data(), bytes.size()); }

std::string text_of(const request_queue& q)
{
    std::string out;
    q.copy_to(out);
    return out;
}

std::vector<size_t> sizes_of(const request_queue& q)
{
    std::vector<size_t> out;
    for (auto* r = q.head(); r; r = r->next)
        out.push_back(r->size());
    return out;
}



context::shared checking_context(const char* ca = "ca.pem")
{
    certificate_list_t list;
    list.insert(tls_test::materials_t::cert(materials().path(ca)));
    return std::make_shared<impl::client::context>(true, list, "", agent_nid());
}

// A client engine driven over a TCP connection, as a data socket drives it:
// every read of at most 1024 bytes goes through decrypt, whatever the engine
// asks to send is written.
class socket_link_t {
public:
    socket_link_t(const context::shared& ctx, int port) : fd_(tls_test::connect_local(port)), engine_(ctx->create()) {}
    ~socket_link_t()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    engine& tls() { return *engine_; }

    // Runs the handshake until it is done or has failed; false on a timeout.
    bool handshake()
    {
        engine_->handshake();
        request_queue out;
        engine_->pending_send(out, engine::Handshake);
        write_all(out);
        return pump([&] { return engine_->handshake_done() || engine_->handshake_fail(); });
    }
    // Sends `text` and collects plain data until `expected` bytes arrived.
    std::string exchange(const std::string& text, size_t expected)
    {
        request_queue in = bytes_queue(text), out;
        engine_->encrypt(in, out);
        write_all(out);
        pump([&] { return plain_.size() >= expected; });
        return plain_;
    }

private:
    void write_all(const request_queue& q)
    {
        const std::string bytes = text_of(q);
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }
    template <class Done>
    bool pump(Done done)
    {
        for (int i = 0; i < 500 && !done(); ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char buffer[1024];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                return done();
            request_queue in = bytes_queue(std::string(buffer, static_cast<size_t>(n))), plain, to_send;
            engine_->decrypt(in, plain, to_send);
            EXPECT_TRUE(in.empty());
            plain_ += text_of(plain);
            write_all(to_send);
        }
        return done();
    }

    int fd_;
    engine::shared engine_;
    std::string plain_;
};

class TlsEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(materials().ok()) << materials().log(); }
};

}  // namespace

// A checking client engine against s_server: the accepted server talks; the
// refused ones end with both flags set and no exception.
TEST_F(TlsEngine, ClientAgainstServer)
{
    struct row_t {
        const char* leaf;
        const char* options;
        bool accepted;
        const char* log;
    } rows[] = {
        {"agent", "-tls1_2", true, nullptr},
        {"other_ca", "-tls1_2", false, "Invalid certificate because of unable to verify server certificate which caused "},
        {"server_auth", "-tls1_2", false, "Missed extended key usage record: TLS Zarvo Server Authentication"},
        {"rsa_srv", "", false, "Invalid certificate because of unable to verify server certificate which caused "},
    };
    tls_debug_on debug;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.leaf);
        log_capture capture("SSL:DEBUG3");
        tls_test::s_server_t server(std::string(row.leaf) + ".pem", std::string(row.leaf) + ".key", row.options);
        socket_link_t link(checking_context(), server.port());
        ASSERT_TRUE(link.handshake()) << server.output();
        EXPECT_EQ(link.tls().handshake_done(), row.accepted);
        EXPECT_EQ(link.tls().handshake_fail(), !row.accepted);
        EXPECT_EQ(link.tls().certificate_invalid(), !row.accepted);
        if (row.accepted) {
            EXPECT_EQ(link.tls().used_cipher(), "TLSv1.2/LEGACY-GOST2012-GOST8912-GOST8912/new");
            EXPECT_EQ(link.exchange("hello\n", 6), "olleh\n");
        } else {
            link.tls().handshake();  // a failed engine stays failed
            EXPECT_TRUE(link.tls().handshake_fail());
            EXPECT_FALSE(link.tls().handshake_done());
        }
        if (row.log) {
            EXPECT_TRUE(has_text(capture.texts(), row.log));
        }
    }
}

// One context, two connections: the second resumes the session the first
// engine left in the context (it was destroyed without shutdown).
TEST_F(TlsEngine, SecondConnectionOfContextIsReused)
{
    struct row_t {
        const char* leaf;
        const char* options;
        bool checking;
        const char* protocol;
    } rows[] = {
        {"agent", "-tls1_2", true, "TLSv1.2/"},
        {"rsa_srv", "-tls1_3", false, "TLSv1.3/"},
        {"rsa_srv", "-tls1_2", false, "TLSv1.2/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.leaf) + " " + row.options);
        tls_test::s_server_t server(std::string(row.leaf) + ".pem", std::string(row.leaf) + ".key", row.options);
        const auto ctx = row.checking ? checking_context() : make_plain_client_context(0, "");
        std::string first, second;
        {
            socket_link_t link(ctx, server.port());
            ASSERT_TRUE(link.handshake());
            EXPECT_EQ(link.exchange("ab\n", 3), "ba\n");  // also reads a TLS 1.3 ticket
            first = link.tls().used_cipher();
        }
        {
            socket_link_t link(ctx, server.port());
            ASSERT_TRUE(link.handshake());
            second = link.tls().used_cipher();
            EXPECT_EQ(link.exchange("xyz\n", 4), "zyx\n");
        }
        EXPECT_EQ(first.rfind(row.protocol, 0), 0u) << first;
        EXPECT_EQ(first.substr(first.rfind('/')), "/new");
        EXPECT_EQ(second.substr(second.rfind('/')), "/reused") << second;
    }
}

namespace {

// A client and a server engine in one process, handing each other queues.
struct engine_pair_t {
    explicit engine_pair_t(const char* leaf = "agent", context::shared client_ctx = checking_context())
        : server_ctx(std::make_shared<impl::server::context>(materials().path(std::string(leaf) + ".pem").c_str(),
                                                             materials().path(std::string(leaf) + ".key").c_str(),
                                                             "pair", "", "")),
          client(client_ctx->create()), server(server_ctx->create())
    {
    }

    // The client's first flight.
    request_queue hello()
    {
        request_queue out;
        client->handshake();
        client->pending_send(out, engine::Handshake);
        return out;
    }
    // Feeds `in` to `to`; what it sends back.
    static request_queue feed(engine& to, request_queue&& in, std::string* plain = nullptr)
    {
        request_queue plain_q, to_send;
        to.decrypt(in, plain_q, to_send);
        if (plain)
            *plain += text_of(plain_q);
        return to_send;
    }
    // Runs the whole handshake.
    void connect()
    {
        request_queue to_server = hello();
        for (int i = 0; i < 10 && !(client->handshake_done() && server->handshake_done()); ++i) {
            request_queue to_client = feed(*server, std::move(to_server));
            to_server = feed(*client, std::move(to_client));
        }
        ASSERT_TRUE(client->handshake_done());
        ASSERT_TRUE(server->handshake_done());
    }
    static std::string seal(engine& from, const std::string& text)
    {
        request_queue in = bytes_queue(text), out;
        from.encrypt(in, out);
        return text_of(out);
    }

    context::shared server_ctx;
    engine::shared client, server;
};

}  // namespace

// encrypt cuts plain data into writes of at most 16384 bytes (one full
// record), each write's records in a request of their own: decrypting them
// one by one gives back 16384, 16384 and 7232 bytes, and so does decrypting
// them at once.
TEST_F(TlsEngine, EncryptWritesChunksOfOneRecord)
{
    engine_pair_t pair;
    pair.connect();
    const std::string plain(40000, 'p');
    request_queue in = bytes_queue(plain), out;
    pair.client->encrypt(in, out);
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(sizes_of(out).size(), 3u);
    std::vector<size_t> decrypted;
    std::string all;
    while (!out.empty()) {
        std::string part;
        request_queue back = engine_pair_t::feed(*pair.server, out.pop_front(), &part);
        EXPECT_TRUE(back.empty());
        decrypted.push_back(part.size());
        all += part;
    }
    EXPECT_EQ(decrypted, (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(all, plain);

    // Received in one piece, each record is read whole, a request of its own.
    request_queue again = bytes_queue(plain), records, plain_parts, back;
    pair.client->encrypt(again, records);
    request_queue received = bytes_queue(text_of(records));
    pair.server->decrypt(received, plain_parts, back);
    EXPECT_EQ(sizes_of(plain_parts), (std::vector<size_t>{16384, 16384, 7232}));
    EXPECT_EQ(text_of(plain_parts), plain);
}

// A completion on plain data reports once the records that carry it are
// released, with their sent flag.
TEST_F(TlsEngine, EncryptCarriesCompletions)
{
    engine_pair_t pair;
    pair.connect();
    for (bool sent : {true, false}) {
        int calls = 0;
        bool reported = !sent;
        request_queue in = network::impl::make_request_from_cloned_data("data", [&](bool ok) {
            ++calls;
            reported = ok;
        });
        request_queue out;
        pair.client->encrypt(in, out);
        EXPECT_EQ(calls, 0);
        if (sent)
            for (auto* r = out.head(); r; r = r->next)
                r->mark_sent();
        out = request_queue();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(reported, sent);
    }
}

// The peer's bytes split anywhere give the same result: the handshake and the
// data fed whole, one byte per request, and at random points.
TEST_F(TlsEngine, DecryptAnySplit)
{
    std::mt19937 random(20261227);
    const std::string message = [] {
        std::string m;
        for (int i = 0; i < 3000; ++i)
            m += static_cast<char>('a' + i % 26);
        return m;
    }();
    auto split = [&](const std::string& bytes, int mode) {
        request_queue q;
        for (size_t at = 0; at < bytes.size();) {
            size_t n = mode == 0 ? bytes.size() : mode == 1 ? 1 : 1 + random() % 700;
            n = std::min(n, bytes.size() - at);
            q.append(bytes_queue(bytes.substr(at, n)));
            at += n;
        }
        return q;
    };
    for (int mode : {0, 1, 2, 2, 2}) {
        SCOPED_TRACE(mode);
        engine_pair_t pair;
        std::string to_server = text_of(pair.hello());
        for (int i = 0; i < 10 && !pair.client->handshake_done(); ++i) {
            const std::string to_client = text_of(engine_pair_t::feed(*pair.server, split(to_server, mode)));
            to_server = text_of(engine_pair_t::feed(*pair.client, split(to_client, mode)));
        }
        engine_pair_t::feed(*pair.server, split(to_server, mode));
        ASSERT_TRUE(pair.client->handshake_done());
        ASSERT_TRUE(pair.server->handshake_done());
        std::string plain;
        EXPECT_TRUE(engine_pair_t::feed(*pair.client, split(engine_pair_t::seal(*pair.server, message), mode), &plain)
                        .empty());
        EXPECT_EQ(plain, message);
    }
}

// The server's last flight and its first data in one request: the client
// finishes the handshake and yields the data in the same call.
TEST_F(TlsEngine, LastFlightAndDataInOneRequest)
{
    engine_pair_t pair;
    request_queue to_server = pair.hello();
    request_queue to_client = engine_pair_t::feed(*pair.server, std::move(to_server));
    to_server = engine_pair_t::feed(*pair.client, std::move(to_client));
    to_client = engine_pair_t::feed(*pair.server, std::move(to_server));
    ASSERT_TRUE(pair.server->handshake_done());
    ASSERT_FALSE(pair.client->handshake_done());
    std::string bytes = text_of(to_client) + engine_pair_t::seal(*pair.server, "first words");
    std::string plain;
    engine_pair_t::feed(*pair.client, bytes_queue(bytes), &plain);
    EXPECT_TRUE(pair.client->handshake_done());
    EXPECT_EQ(plain, "first words");
}

// decrypt with nothing fed still collects what the engine has to send (here
// the close_notify of shutdown), and the peer reads the closure.
TEST_F(TlsEngine, ShutdownAndEmptyDecrypt)
{
    engine_pair_t pair;
    pair.connect();
    pair.client->shutdown();
    request_queue none, plain, to_send;
    pair.client->decrypt(none, plain, to_send);
    EXPECT_TRUE(plain.empty());
    ASSERT_FALSE(to_send.empty());
    tls_debug_on debug;
    log_capture capture("SSL:DEBUG3");
    std::string got;
    engine_pair_t::feed(*pair.server, std::move(to_send), &got);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(has_text(capture.texts(), "Decrypt: session closed abnormally"));
    // Bytes behind the closure are dropped, not looped over.
    engine_pair_t::feed(*pair.server, bytes_queue(std::string(64, 'x')), &got);
    EXPECT_EQ(got, "");
}

// encrypt before the handshake is refused with the write's reason; the plain
// data stays in the queue.
TEST_F(TlsEngine, EncryptBeforeHandshakeIsRefused)
{
    engine_pair_t pair;
    request_queue in = bytes_queue("early"), out;
    try {
        pair.client->encrypt(in, out);
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::SSL_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unable to inject plain data of 5 bytes (rc=-1 err=2) because of read "
                                              "required (SSL: ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(text_of(in), "early");
}

// The server side throws: "invalid certificate" when the client refuses its
// certificate, else the accept failure.
TEST_F(TlsEngine, ServerFailuresThrow)
{
    engine_pair_t refused("agent", checking_context("ca2.pem"));
    request_queue to_client = engine_pair_t::feed(*refused.server, refused.hello());
    request_queue alert = engine_pair_t::feed(*refused.client, std::move(to_client));
    EXPECT_TRUE(refused.client->certificate_invalid());
    try {
        engine_pair_t::feed(*refused.server, std::move(alert));
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell& e) {
        EXPECT_STREQ(e.what(), "invalid certificate");
    }
    EXPECT_TRUE(refused.server->handshake_fail());
    EXPECT_TRUE(refused.server->certificate_invalid());

    engine_pair_t garbage;
    try {
        engine_pair_t::feed(*garbage.server, bytes_queue(std::string(100, '\x16')));
        ADD_FAILURE() << "no exception";
    } catch (const exceptions_namespace::SSL_invalid_certificate_exception::shell&) {
        ADD_FAILURE() << "not a certificate failure";
    } catch (const exceptions_namespace::SSL_exception::shell& e) {
        EXPECT_EQ(std::string(e.what()).rfind("unable to accept connection because of ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(garbage.server->handshake_fail());
    EXPECT_FALSE(garbage.server->certificate_invalid());
}

TEST(TlsEngineTexts, PendingReasonNames)
{
    EXPECT_EQ(pending_reason_name(engine::Decrypt), "Decrypt");
    EXPECT_EQ(pending_reason_name(engine::Handshake), "Handshake");
    EXPECT_EQ(pending_reason_name(engine::Encrypt), "Encrypt");
    EXPECT_EQ(pending_reason_name(engine::Shutdown), "Shutdown");
    EXPECT_EQ(pending_reason_name(static_cast<engine::pending_reason_t>(7)), "#7");
}

TEST(TlsEngineTexts, MessageDebugLines)
{
    struct row_t {
        int write_p, version, content_type;
        std::string bytes;
        const char* line;
    } rows[] = {
        {1, 0x0303, 22, "\x01", "[SSLv3.3] output: SSL3 handshake, client hello, 1 byte"},
        {0, 0x0303, 21, std::string("\x02\x28", 2), "[SSLv3.3] input: SSL3 alert, fatal, 2 bytes"},
        {2, 0, 256, "", "[SSLv0.0] unknown: SSL2 header, msg #-1, 0 bytes"},
        {0, 0x0301, 20, "\x01", "[SSLv3.1] input: SSL3 cipher, client hello, 1 byte"},
        {0, 0x0303, 4103, std::string("\x43\x00", 2), "[SSLv3.3] input: SSL3/TLS1 crypto-IV, next protocol, 2 bytes"},
        {1, 0x0303, 99, "\x63", "[SSLv3.3] output: SSL3content type #99, msg #99, 1 byte"},
        {1, 0x0303, 21, "\x07", "[SSLv3.3] output: SSL3 alert, unknown, 1 byte"},
    };
    tls_debug_on debug;
    for (const auto& row : rows) {
        log_capture capture("SSL:DEBUG3");
        ssl_debug_msg(row.write_p, row.version, row.content_type, row.bytes.data(), row.bytes.size(), nullptr,
                      nullptr);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{row.line});
    }
}

// The read view: retry when empty, lines without their newline; the writer
// reports what it holds.
TEST(TlsBio, ViewReaderAndStringWriter)
{
    runtime::ssl::bio_ptr in(utils::new_lstr_reader()), out(utils::new_string_writer());
    ASSERT_TRUE(in && out);
    char buffer[16];
    size_t got = 99;
    EXPECT_EQ(BIO_read_ex(in.get(), buffer, sizeof buffer, &got), 0);
    EXPECT_TRUE(BIO_should_retry(in.get()) && BIO_should_read(in.get()));
    const std::string text = "ab\ncdefg";
    utils::view(in.get()) = runtime::lstr_t(text);
    EXPECT_EQ(BIO_ctrl_pending(in.get()), 8u);
    EXPECT_EQ(BIO_gets(in.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    EXPECT_EQ(BIO_read_ex(in.get(), buffer, 3, &got), 1);
    EXPECT_EQ(std::string(buffer, got), "cde");
    EXPECT_FALSE(BIO_should_retry(in.get()));
    EXPECT_EQ(BIO_gets(in.get(), buffer, sizeof buffer), 2);
    EXPECT_EQ(BIO_gets(in.get(), buffer, sizeof buffer), -1);

    EXPECT_EQ(BIO_puts(out.get(), "hello"), 5);
    EXPECT_EQ(BIO_write(out.get(), " world", 6), 6);
    EXPECT_EQ(BIO_ctrl_pending(out.get()), 11u);
    EXPECT_EQ(BIO_flush(out.get()), 1);
    EXPECT_EQ(utils::written(out.get()), "hello world");
}

// With the debug switch: life cycle, ciphers, protocol messages, state
// changes and the session; without it only the cipher line at DEBUG3.
TEST_F(TlsEngine, DebugLines)
{
    {
        tls_debug_on debug;
        log_capture capture("SSL:DEBUG3");
        {
            engine_pair_t pair;
            pair.connect();
        }
        const auto texts = capture.texts();
        for (const char* part : {"Created SSL client engine @", "Init SSL client @", "Created client implementation @",
                                 "Created server implementation @", "output: SSL3 handshake, client hello, ",
                                 "input: SSL3 handshake, server hello, ", "TLS connect: ", "TLS accept: ",
                                 "Client implementation @", "uses session \"TLSv1.2\" protocol and \"",
                                 "Client side handshake rc=1", "Decrypt: more encrypted data required for handshake",
                                 "Deleted SSL client engine @", "Deleted SSL common engine @"})
            EXPECT_TRUE(has_text(texts, part)) << part;
    }
    log_capture capture("SSL:DEBUG3");
    engine_pair_t pair;
    pair.connect();
    const auto texts = capture.texts();
    EXPECT_TRUE(has_text(texts, "Using \"TLSv1.2/LEGACY-GOST2012-GOST8912-GOST8912/new\" cipher"));
    EXPECT_FALSE(has_text(texts, "Client side handshake"));
}

TEST_F(TlsEngine, CertificateDump)
{
    log_capture capture("SSL:DEBUG3");
    const auto h = runtime::logging::is_logged(runtime::logging::SS_SSL, runtime::logging::LL_ERROR);
    log_x509(0, nullptr);
    log_x509(h, nullptr);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"No x509 object to show"});
    log_x509(h, tls_test::materials_t::cert(materials().path("agent.pem"))->x509());
    const auto texts = capture.texts();
    ASSERT_GT(texts.size(), 10u);
    EXPECT_EQ(texts[1], "x509: Certificate:");
    EXPECT_TRUE(std::all_of(texts.begin() + 1, texts.end(), [](const std::string& t) {
        return t.rfind("x509: ", 0) == 0 && t.size() > 6 && t.back() != '\r';
    }));
    EXPECT_TRUE(has_text(texts, "Subject: CN"));
}

// Counted only while monitoring is on: calls and the bytes fed in.
TEST_F(TlsEngine, Statistics)
{
    namespace counted = network::tls::stat;  // not plain "stat": struct stat is visible too
    engine_pair_t pair;
    pair.connect();
    const uint64_t calls = counted::encrypt::calls, size = counted::encrypt::size, dcalls = counted::decrypt::calls;
    engine_pair_t::feed(*pair.server, bytes_queue(engine_pair_t::seal(*pair.client, "not counted")));
    EXPECT_EQ(counted::encrypt::calls, calls);
    EXPECT_EQ(counted::decrypt::calls, dcalls);
    runtime::monitoring::set_measuring(true);
    const std::string records = engine_pair_t::seal(*pair.client, "counted");
    const uint64_t dsize = counted::decrypt::size;
    engine_pair_t::feed(*pair.server, bytes_queue(records));
    runtime::monitoring::set_measuring(false);
    EXPECT_EQ(counted::encrypt::calls, calls + 1);
    EXPECT_EQ(counted::encrypt::size, size + 7);
    EXPECT_EQ(counted::decrypt::calls, dcalls + 1);
    EXPECT_EQ(counted::decrypt::size, dsize + records.size());
}

namespace {

// Server engines of one context over accepted connections: every read goes
// through decrypt, the answers are written back, the plain data is echoed.
void serve_with_engine(const context::shared& ctx, int fd, std::atomic<int>& handshakes)
{
    engine::shared tls = ctx->create();
    for (;;) {
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        request_queue in = bytes_queue(std::string(buffer, static_cast<size_t>(n))), plain, to_send;
        const bool was_done = tls->handshake_done();
        try {
            tls->decrypt(in, plain, to_send);
        } catch (const exceptions_namespace::SSL_exception::shell&) {
            return;
        }
        if (!was_done && tls->handshake_done())
            ++handshakes;
        if (!plain.empty())
            tls->encrypt(plain, to_send);
        const std::string bytes = text_of(to_send);
        if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
            return;
    }
}

}  // namespace

// Server engines against s_client -reconnect: the sessions of the context's
// cache are resumed.
TEST_F(TlsEngine, ServerEnginesResumeForSClient)
{
    auto ctx = std::make_shared<impl::server::context>(materials().path("agent.pem").c_str(),
                                                       materials().path("agent.key").c_str(), "engines", "", "");
    tls_test::connection_server_t server(
        [ctx](int fd, std::atomic<int>& handshakes) { serve_with_engine(ctx, fd, handshakes); });
    tls_test::process_t client(materials().openssl() + " s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                                   " -CAfile " + materials().path("ca.pem") +
                                   " -purpose any -cipher DEFAULT:@SECLEVEL=1 -tls1_2 -no_ticket -reconnect",
                               materials().path("s_client.engines.out"));
    client.wait();
    const std::string out = client.output();
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    size_t reused = 0;
    for (size_t at = out.find("Reused, "); at != std::string::npos; at = out.find("Reused, ", at + 1))
        ++reused;
    EXPECT_GE(reused, 5u) << out;
    EXPECT_GE(server.handshakes(), 6);
}

// encrypt and decrypt reach one engine from two threads (the encrypting
// stream buffer and the receive path): the engine's lock keeps both streams
// intact.
TEST_F(TlsEngine, EncryptAndDecryptFromTwoThreads)
{
    engine_pair_t pair;
    pair.connect();
    constexpr int rounds = 200;
    std::vector<std::string> incoming;
    std::string expected_in;
    for (int i = 0; i < rounds; ++i) {
        const std::string text = "down " + std::to_string(i) + ";";
        expected_in += text;
        incoming.push_back(engine_pair_t::seal(*pair.server, text));
    }
    std::string sent_records, received;
    std::thread sender([&] {
        for (int i = 0; i < rounds; ++i)
            sent_records += engine_pair_t::seal(*pair.client, "up " + std::to_string(i) + ";");
    });
    for (const auto& records : incoming)
        engine_pair_t::feed(*pair.client, bytes_queue(records), &received);
    sender.join();
    EXPECT_EQ(received, expected_in);
    std::string up, expected_up;
    for (int i = 0; i < rounds; ++i)
        expected_up += "up " + std::to_string(i) + ";";
    engine_pair_t::feed(*pair.server, bytes_queue(sent_records), &up);
    EXPECT_EQ(up, expected_up);
}
