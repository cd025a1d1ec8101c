#pragma once
// TLS engines: one TLS session over OpenSSL that touches no socket. Received
// TLS bytes go in through decrypt() as request queues and come out as plain
// data plus the TLS bytes to send back; plain data goes through encrypt()
// into queues of TLS records. Made by a context's create(); a client engine
// resumes the session its context kept from the previous connection.
//
// Every operation but ssl() holds the engine's spinlock for its whole run, so
// paths that reach one engine from different places are serialised. A failed
// client handshake is reported through handshake_fail() and
// certificate_invalid(), never by an exception.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/threads/syncers.hpp"

namespace network {
class request_queue;
}

namespace network::ssl::stat {
// Handshake steps: thread CPU ticks and calls, per role.
extern uint64_t cli_time, cli_calls, srv_time, srv_calls;
}  // namespace network::ssl::stat

namespace network::tls {

class context;

namespace stat {
namespace decrypt {
extern uint64_t time, calls, size;  // size: encrypted bytes fed in
}
namespace encrypt {
extern uint64_t time, calls, size;  // size: plain bytes fed in
}
}  // namespace stat

class engine : public std::enable_shared_from_this<engine> {
public:
    using shared = std::shared_ptr<engine>;

    // Why buffered TLS output is collected (named in debug lines only).
    enum pending_reason_t : int { Decrypt = 0, Handshake = 1, Encrypt = 2, Shutdown = 3 };

    virtual ~engine();
    virtual std::string used_cipher() const = 0;
    virtual SSL* ssl() const = 0;
    // Advances the handshake as far as the bytes received allow; collect the
    // produced bytes with pending_send(out, Handshake).
    virtual void handshake() = 0;
    // Starts the closure; the close_notify waits for pending_send.
    virtual void shutdown() = 0;
    // Plain `in` (consumed whole) to TLS records appended to `out`. Only after
    // handshake_done(): a refused write throws SSL_exception and leaves the
    // unconsumed requests in `in`.
    virtual void encrypt(request_queue& in, request_queue& out) = 0;
    // TLS bytes `in` (consumed whole) to plain data appended to `plain` and
    // TLS bytes for the peer appended to `to_send`.
    virtual void decrypt(request_queue& in, request_queue& plain, request_queue& to_send) = 0;
    virtual void pending_send(request_queue& out, pending_reason_t reason) = 0;
    virtual bool handshake_done() const = 0;
    virtual bool handshake_fail() const = 0;
    virtual bool certificate_invalid() const = 0;
};

// "Decrypt", "Handshake", "Encrypt", "Shutdown", else "#<value>".
std::string pending_reason_name(engine::pending_reason_t reason);

namespace common {

class engine : public tls::engine {
public:
    ~engine() override;

    std::string used_cipher() const override;
    SSL* ssl() const override { return ssl_; }
    void handshake() override;
    void shutdown() override;
    void encrypt(request_queue& in, request_queue& out) override;
    void decrypt(request_queue& in, request_queue& plain, request_queue& to_send) override;
    void pending_send(request_queue& out, pending_reason_t reason) override;
    bool handshake_done() const override;
    bool handshake_fail() const override;
    bool certificate_invalid() const override;

protected:
    explicit engine(std::shared_ptr<tls::context> context);
    // The SSL object with its two BIOs, in the role set by `state`.
    void init(void (*state)(SSL*));
    virtual void handshake_impl() = 0;

    // One handshake call of a role, with its counters and debug texts.
    struct role_t {
        int (*call)(SSL*);
        uint64_t* time;
        uint64_t* calls;
        const char* start_text;
        const char* rc_text;    // "<rc_text> rc=<result>"
        const char* none_text;  // no error, not finished
        const char* err_text;   // "<err_text> err=0x<error>"
        const char* name;  // of the session line
    };
    // failed: this call failed (the error queue holds why); failed_before:
    // an earlier one did and nothing was tried.
    enum class step_t { done, pending, failed, failed_before };
    step_t handshake_step(const role_t& role);

    // Unlocked steps shared by the operations.
    bool read_encrypted(request_queue& out);
    bool pending_encrypted(request_queue& out, pending_reason_t reason);
    // The buffer that plain bytes are read into in place (one decryption's).
    struct plain_room_t;
    // One read of plain bytes into `room`, appended to `plain` as a request;
    // a new room is made when the one there has not `wanted` bytes left (as
    // many as the bytes at hand can yield).
    int read_plain(size_t wanted, request_queue& plain, plain_room_t& room);

    mutable runtime::syncers::spinlock lock_;
    std::shared_ptr<tls::context> context_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;   // reads the request being decrypted; owned by ssl_
    BIO* out_ = nullptr;  // collects the TLS output; owned by ssl_
    bool shutdown_called_ = false;
    bool handshake_failed_ = false;
    bool certificate_invalid_ = false;
};

}  // namespace common

namespace client {

class engine : public common::engine {
public:
    static std::shared_ptr<tls::engine> make(std::shared_ptr<tls::context> context);
    ~engine() override;

protected:
    explicit engine(std::shared_ptr<tls::context> context);
    void handshake_impl() override;

private:
    // Hands the session to the context for the next connection; never throws.
    void save_session() noexcept;
};

}  // namespace client

namespace server {

class engine : public common::engine {
public:
    static std::shared_ptr<tls::engine> make(std::shared_ptr<tls::context> context);
    ~engine() override;

protected:
    explicit engine(std::shared_ptr<tls::context> context);
    // A hard failure throws: SSL_invalid_certificate_exception when the
    // client refused our certificate, else SSL_exception.
    void handshake_impl() override;
};

}  // namespace server

}  // namespace network::tls
