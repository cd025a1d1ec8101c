#pragma once
// TLS test material and peers: certificates and keys generated at run time by
// the openssl command (GOST R 34.10-2001 keys through the engine, with a
// private OPENSSL_CONF), openssl s_server / s_client processes on 127.0.0.1
// with a port of 0, and a blocking TLS client and server over sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "runtime/crypto/gost-cert.hpp"
#include "network/tls/debug.hpp"
#include "runtime/crypto/gost_engine.hpp"
#include "temp_dir.hpp"

namespace tls_test {

inline const char* const agent_eku = "2.25.234544263813765240992535767191484679778.3.2.1";

// Every file of one test process, made once.
class materials_t {
public:
    materials_t()
    {
        put_file(dir_ / "openssl.cnf", config());
        put_file(dir_ / "gen.sh", script());
        ok_ = run("cd " + dir_.path() + " && bash gen.sh >gen.log 2>&1") == 0;
    }
    bool ok() const { return ok_; }
    std::string path(const std::string& name) const { return dir_ / name; }
    std::string log() const { return get_file(dir_ / "gen.log"); }
    // The openssl command with the private configuration.
    std::string openssl() const { return "env OPENSSL_CONF=" + path("openssl.cnf") + " openssl"; }

    static std::shared_ptr<runtime::security::gost_certificate_t> cert(const std::string& path)
    {
        auto c = std::make_shared<runtime::security::gost_certificate_t>();
        c->load(path.c_str());
        return c;
    }

private:
    static std::string config()
    {
        return "openssl_conf = openssl_def\n"
               "[openssl_def]\nengines = engine_section\n"
               "[engine_section]\ngost = gost_section\n"
               "[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n"
               "[req]\ndistinguished_name = dn\n[dn]\n"
               "[v3_ca]\nbasicConstraints = critical,CA:true\nkeyUsage = keyCertSign,cRLSign\n"
               "subjectKeyIdentifier = hash\n"
               "[agent]\nbasicConstraints = CA:false\nextendedKeyUsage = " +
               std::string(agent_eku) +
               "\n"
               "[server_auth]\nbasicConstraints = CA:false\nextendedKeyUsage = serverAuth\n"
               "[both]\nbasicConstraints = CA:false\nextendedKeyUsage = serverAuth," +
               agent_eku +
               "\n"
               "[no_eku]\nbasicConstraints = CA:false\n";
    }

    // ca, ca2 (GOST), rsa_ca; leaves <name>.pem/.key signed by the CA named.
    static std::string script()
    {
        return "export OPENSSL_CONF=$PWD/openssl.cnf; set -e; "
               "gost() { openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A -out $1.key; }; "
               "rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $1.key; }; "
               "ca() { openssl req -x509 -new -key $1.key -subj /CN=$1 -days 2 -extensions v3_ca -out $1.pem; }; "
               "leaf() { openssl req -new -key $1.key -subj /CN=localhost -out $1.csr && "
               "openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -days 2 "
               "-extfile openssl.cnf -extensions $3 -out $1.pem; }; "
               "gost ca; ca ca; gost ca2; ca ca2; rsa rsa_ca; ca rsa_ca; "
               "gost agent; leaf agent ca agent; "
               "gost server_auth; leaf server_auth ca server_auth; "
               "gost no_eku; leaf no_eku ca no_eku; "
               "gost both; leaf both ca both; "
               "gost other_ca; leaf other_ca ca2 agent; "
               "rsa rsa_srv; leaf rsa_srv rsa_ca server_auth; "
               "rsa rsa_under_gost; leaf rsa_under_gost ca agent; "
               "cat agent.pem ca.pem > agent_chain.pem";
    }

    temp_dir_t dir_;
    bool ok_ = false;
};

// The TLS debug lines on for one scope.
struct tls_debug_on {
    tls_debug_on() { network::tls::debug_enabled = true; }
    ~tls_debug_on() { network::tls::debug_enabled = false; }
};

inline bool has_text(const std::vector<std::string>& texts, const std::string& part)
{
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos)
            return true;
    return false;
}

inline materials_t& materials()
{
    static materials_t m;
    return m;
}

// A child process started from a shell command line, its output in a file;
// stopped (its process group) when destroyed.
class process_t {
public:
    process_t(const std::string& command, const std::string& output_path)
        : output_(output_path),
          process_({"/bin/sh", "-c", "exec " + command},
                   {.output = output_path, .group = true, .stop_signal = SIGTERM})
    {
    }

    void stop() { process_.stop(); }
    // Waits for the process to end by itself; its exit status, -1 on timeout.
    int wait(int seconds = 20) { return process_.wait(std::chrono::seconds(seconds)).value_or(-1); }
    std::string output() const { return get_file(output_); }
    // Polls the output until it holds `text`; false after `seconds` or once
    // the process has ended without it.
    bool wait_for(const std::string& text, int seconds = 20)
    {
        return process_.wait_until([&] { return output().find(text) != std::string::npos; },
                                   std::chrono::seconds(seconds));
    }

private:
    std::string output_;
    child_process_t process_;
};

// openssl s_server on 127.0.0.1 with a port chosen by the system.
class s_server_t {
public:
    // Echoes each line reversed; `options`: protocol switches, e.g. "-tls1_2".
    s_server_t(const std::string& cert, const std::string& key, const std::string& options)
        : proc_(materials().openssl() + " s_server -accept 127.0.0.1:0 -cert " + materials().path(cert) + " -key " +
                    materials().path(key) + " -cipher DEFAULT:@SECLEVEL=1 -rev " + options,
                output_file())
    {
        if (!proc_.wait_for("ACCEPT 127.0.0.1:"))
            return;
        const std::string out = proc_.output();
        port_ = std::stoi(out.substr(out.find("ACCEPT 127.0.0.1:") + 17));
    }
    int port() const { return port_; }
    std::string output() const { return proc_.output(); }

private:
    static std::string output_file()
    {
        static std::atomic<int> n{0};
        return materials().path("s_server." + std::to_string(getpid()) + "." + std::to_string(++n) + ".out");
    }

    process_t proc_;
    int port_ = 0;
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
inline int connect_local(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 with a port chosen by the system.
class listener_t {
public:
    listener_t()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~listener_t() { close(fd_); }
    listener_t(const listener_t&) = delete;
    listener_t& operator=(const listener_t&) = delete;
    int port() const { return port_; }
    // The next connection, -1 when none arrives within `ms`.
    int accept_one(int ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The outcome of one blocking handshake over a socket.
struct handshake_result_t {
    bool ok = false;
    long verify = -1;    // SSL_get_verify_result
    std::string errors;  // the error queue's text on failure
    std::string version, cipher;
    bool reused = false;
};

// A blocking client handshake of an SSL of `ctx` against 127.0.0.1:port,
// resuming `session` when given; the session is handed back on success.
inline handshake_result_t connect_tls(SSL_CTX* ctx, int port, SSL_SESSION** session = nullptr)
{
    handshake_result_t result;
    const int fd = connect_local(port);
    SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
    if (!ssl) {
        result.errors = "no connection";
        if (fd >= 0)
            close(fd);
        return result;
    }
    SSL_set_fd(ssl, fd);
    if (session && *session)
        SSL_set_session(ssl, *session);
    ERR_clear_error();
    result.ok = SSL_connect(ssl) == 1;
    result.verify = SSL_get_verify_result(ssl);
    if (!result.ok) {
        char text[256];
        while (unsigned long e = ERR_get_error()) {
            ERR_error_string_n(e, text, sizeof text);
            result.errors += std::string(text) + "\n";
        }
    } else {
        result.version = SSL_get_version(ssl);
        result.cipher = SSL_get_cipher_name(ssl);
        result.reused = SSL_session_reused(ssl);
        // TLS 1.3 tickets arrive after the handshake: read them.
        char byte;
        SSL_write(ssl, "ping\n", 5);
        SSL_read(ssl, &byte, 1);
        if (session) {
            SSL_SESSION_free(*session);
            *session = SSL_get1_session(ssl);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    return result;
}

// Accepts connections on 127.0.0.1 on a thread and hands each to `serve`
// (the descriptor, the count of completed handshakes to raise), one at a time.
class connection_server_t {
public:
    using serve_fn = std::function<void(int fd, std::atomic<int>& handshakes)>;

    // A peer that leaves early must not end the test process.
    explicit connection_server_t(serve_fn serve)
        : ignore_(signal(SIGPIPE, SIG_IGN)), serve_(std::move(serve)), thread_([this] { run(); })
    {
    }
    ~connection_server_t()
    {
        stop_ = true;
        thread_.join();
    }
    connection_server_t(const connection_server_t&) = delete;
    connection_server_t& operator=(const connection_server_t&) = delete;
    int port() const { return listener_.port(); }
    int handshakes() const { return handshakes_; }

private:
    void run()
    {
        while (!stop_) {
            const int fd = listener_.accept_one(50);
            if (fd < 0)
                continue;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            serve_(fd, handshakes_);
            close(fd);
        }
    }

    sighandler_t ignore_;
    serve_fn serve_;
    listener_t listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

// A TLS handshake of `ctx` on `fd`, then whatever arrives is echoed until the
// peer closes.
inline void serve_tls_echo(SSL_CTX* ctx, int fd, std::atomic<int>& handshakes)
{
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++handshakes;
        char buffer[4096];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
            SSL_write(ssl, buffer, n);
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
}

// Serves TLS connections of `ctx` over sockets with serve_tls_echo.
class tls_server_t : public connection_server_t {
public:
    explicit tls_server_t(SSL_CTX* ctx)
        : connection_server_t([ctx](int fd, std::atomic<int>& handshakes) { serve_tls_echo(ctx, fd, handshakes); })
    {
    }
};

}  // namespace tls_test
