#include "network/tls/engine.hpp"

#include <openssl/err.h>

#include <algorithm>

#include "network/queue/request_queue.hpp"
#include "network/queue/requests.hpp"
#include "network/start/statics.hpp"
#include "network/tls/bio.hpp"
#include "network/tls/context.hpp"
#include "network/tls/debug.hpp"
#include "network/tls/exceptions.hpp"
#include "runtime/crypto/ssl-utils.hpp"
#include "runtime/debug/monitoring.hpp"
#include "runtime/errors/exception_log.hpp"
#include "runtime/text/format.hpp"
#include "runtime/threads/atomic.hpp"

using exceptions_namespace::SSL_exception;
using exceptions_namespace::SSL_invalid_certificate_exception;
using namespace runtime::logging;

namespace network::ssl::stat {
uint64_t cli_time, cli_calls, srv_time, srv_calls;
}

namespace network::tls {

namespace stat {
namespace decrypt {
uint64_t time, calls, size;
}
namespace encrypt {
uint64_t time, calls, size;
}
}  // namespace stat

namespace {

constexpr size_t max_plain_room = 65536;   // most plain bytes one buffer is made for
constexpr size_t max_write_chunk = 16384;  // plain bytes per SSL_write: one full record
constexpr size_t unknown_read_size = 512;  // SSL_read size when nothing is known

std::string ssl_errors() { return runtime::ssl::errors_text(); }

// Before a call whose failure SSL_get_error explains from the thread's error
// queue: the queue must hold nothing older. An empty one is left as it is
// (clearing passes over every slot, a cost per record).
void clear_errors()
{
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

std::string count_text(uint64_t n) { return std::to_string(n); }

size_t count_requests(const request_queue& q)
{
    size_t n = 0;
    for (auto* r = q.head(); r; r = r->next)
        ++n;
    return n;
}

// The text after "because of" of a refused SSL_write.
std::string write_failure_text(int err)
{
    const char* what = nullptr;
    switch (err) {
    case SSL_ERROR_WANT_READ: what = "read required"; break;
    case SSL_ERROR_WANT_WRITE: what = "write required"; break;
    case SSL_ERROR_WANT_X509_LOOKUP: what = "x509 lookup required"; break;
    case SSL_ERROR_WANT_CONNECT: what = "connect required"; break;
    case SSL_ERROR_WANT_ACCEPT: what = "accept required"; break;
    default: return ssl_errors();
    }
    return std::string(what) + " (SSL: " + ssl_errors() + ")";
}

// Points the input BIO at a request's bytes for one scope and never leaves it
// pointing at bytes that are about to be released.
class injected_t {
public:
    injected_t(BIO* in, const char* data, size_t size) : view_(utils::view(in)) { view_ = {data, size}; }
    ~injected_t() { view_ = {}; }
    injected_t(const injected_t&) = delete;
    injected_t& operator=(const injected_t&) = delete;
    uint32_t left() const { return view_.len; }

private:
    runtime::lstr_t& view_;
};

}  // namespace

std::string pending_reason_name(engine::pending_reason_t reason)
{
    switch (reason) {
    case engine::Decrypt: return "Decrypt";
    case engine::Handshake: return "Handshake";
    case engine::Encrypt: return "Encrypt";
    case engine::Shutdown: return "Shutdown";
    default: return "#" + std::to_string(static_cast<int>(reason));
    }
}

engine::~engine() = default;

namespace common {

engine::engine(std::shared_ptr<tls::context> context) : context_(std::move(context))
{
    if (const handle_t h = debug_handle())
        message(h, "Created SSL common engine @%p (context=%p)", static_cast<void*>(this),
                static_cast<void*>(context_.get()));
}

engine::~engine()
{
    if (ssl_) {
        if (SSL_is_init_finished(ssl_) && !shutdown_called_) {
            // Freeing an SSL that was not shut down would make its session
            // unresumable.
            if (const handle_t h = debug_handle())
                message(h, "%s", "Mark SSL as shutdowned");
            SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        }
        SSL_free(ssl_);
    }
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL common engine @%p (context=%p SSL=%p)", static_cast<void*>(this),
                static_cast<void*>(context_.get()), static_cast<void*>(ssl_));
}

void engine::init(void (*state)(SSL*))
{
    SSL_CTX* ctx = context_->ctx();
    ERR_clear_error();
    ssl_ = SSL_new(ctx);
    if (!ssl_)
        SSL_exception::raise("unable to create SSL because of %s", ssl_errors().c_str());
    BIO* in = utils::new_lstr_reader();
    if (!in)
        SSL_exception::raise("unable to create input BIO because of %s", ssl_errors().c_str());
    BIO* out = utils::new_string_writer();
    if (!out) {
        BIO_free(in);
        SSL_exception::raise("unable to create output BIO because of %s", ssl_errors().c_str());
    }
    SSL_set_bio(ssl_, in, out);
    in_ = in;
    out_ = out;
    if (debug_enabled)
        SSL_set_msg_callback(ssl_, ssl_debug_msg);
    state(ssl_);
}

std::string engine::used_cipher() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return session_text(ssl_);
}

void engine::handshake()
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    handshake_impl();
}

void engine::shutdown()
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    if (const handle_t h = debug_handle())
        message(h, "%s", "Call SSL shutdown()");
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    shutdown_called_ = true;
}

bool engine::handshake_done() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return SSL_is_init_finished(ssl_);
}

bool engine::handshake_fail() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return handshake_failed_;
}

bool engine::certificate_invalid() const
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    return certificate_invalid_;
}

bool engine::read_encrypted(request_queue& out)
{
    if (BIO_ctrl_pending(out_) == 0)
        return false;
    std::string block;
    block.swap(utils::written(out_));
    const size_t size = block.size();
    out.append(network::impl::make_request_from_string<stream::stat::sslout>(std::move(block), queue::callback_t()));
    if (const handle_t h = debug_handle())
        message(h, "Encrypt: block of %lu encrypted bytes has been read", static_cast<unsigned long>(size));
    return true;
}

bool engine::pending_encrypted(request_queue& out, pending_reason_t reason)
{
    const handle_t h = debug_handle();
    const std::string name = h ? pending_reason_name(reason) : std::string();
    if (h)
        message(h, "%s: pending read encrypted", name.c_str());
    const size_t size = BIO_ctrl_pending(out_);
    const bool got = read_encrypted(out);
    if (h)
        message(h, "%s: pending %lu encrypted bytes has been read", name.c_str(),
                static_cast<unsigned long>(got ? size : 0));
    return got;
}

void engine::pending_send(request_queue& out, pending_reason_t reason)
{
    runtime::syncers::spinlock::guard_t guard(lock_);
    pending_encrypted(out, reason);
}

// One allocation for what a run of received bytes can yield: the reads of
// its records go one behind the other, each handed out as a request over its
// bytes, so that a record is read whole and in place.
struct engine::plain_room_t {
    runtime::shared_char_array buffer;
    size_t capacity = 0;
    size_t used = 0;
};

int engine::read_plain(size_t wanted, request_queue& plain, plain_room_t& room)
{
    if (!SSL_is_init_finished(ssl_)) {
        if (const handle_t h = debug_handle())
            message(h, "%s", "Handshake is in progress");
        handshake_impl();
        return 0;
    }
    wanted = std::min(wanted ? wanted : unknown_read_size, max_plain_room);
    // A room too small for what is wanted is left as it is: a record is never
    // split between two buffers only to use it up.
    if (room.capacity - room.used < wanted) {
        room.buffer = std::make_shared_for_overwrite<char[]>(wanted);
        room.capacity = wanted;
        room.used = 0;
    }
    const size_t size = room.capacity - room.used;
    if (const handle_t h = debug_handle())
        message(h, "Decrypt: reading max %lu plain bytes", static_cast<unsigned long>(size));
    char* at = room.buffer.get() + room.used;
    clear_errors();
    const int n = SSL_read(ssl_, at, static_cast<int>(size));
    if (n > 0) {
        plain.append(network::impl::make_request_from_sptr<stream::stat::sslout>(room.buffer, at, static_cast<size_t>(n),
                                                                                 queue::callback_t()));
        room.used += static_cast<size_t>(n);
        if (const handle_t h = debug_handle())
            message(h, "Decrypt: block of %d plain bytes has been read", n);
        return n;
    }
    const char* what;
    switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_NONE: what = "unable to read but no error returned"; break;
    case SSL_ERROR_WANT_READ: what = "more encrypted data required"; break;
    case SSL_ERROR_WANT_WRITE: what = "writting of data required"; break;
    case SSL_ERROR_ZERO_RETURN: what = "session closed abnormally"; break;
    default: SSL_exception::raise("unable to read plain data because of %s", ssl_errors().c_str());
    }
    if (const handle_t h = debug_handle())
        message(h, "Decrypt: %s", what);
    return 0;
}

engine::step_t engine::handshake_step(const role_t& role)
{
    if (handshake_failed_)
        return step_t::failed_before;
    runtime::monitoring::scope_t scope(role.time);
    if (scope.active)
        runtime::atomic_inc64(role.calls);
    if (const handle_t h = debug_handle())
        message(h, "%s", role.start_text);
    ERR_clear_error();
    const int rc = role.call(ssl_);
    if (const handle_t h = debug_handle())
        message(h, "%s rc=%d", role.rc_text, rc);
    if (rc > 0) {
        if (debug_enabled)
            log_session(role.name, this, ssl_);
        else if (const handle_t h = is_logged(SS_SSL, LL_DEBUG3))
            message(h, "Using \"%s\" cipher", session_text(ssl_).c_str());
        return step_t::done;
    }
    const char* what = nullptr;
    switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: what = "more encrypted data required for handshake"; break;
    case SSL_ERROR_WANT_WRITE: what = "writting of data required for handshake"; break;
    case SSL_ERROR_NONE: what = role.none_text; break;
    default: break;
    }
    if (what) {
        if (const handle_t h = debug_handle())
            message(h, "Decrypt: %s", what);
        return step_t::pending;
    }
    if (const handle_t h = debug_handle())
        message(h, "%s err=0x%lx", role.err_text, ERR_peek_error());
    handshake_failed_ = true;
    return step_t::failed;
}

void engine::decrypt(request_queue& in, request_queue& plain, request_queue& to_send)
{
    runtime::monitoring::scope_t scope(&stat::decrypt::time);
    if (scope.active)
        runtime::atomic_inc64(&stat::decrypt::calls);
    if (const handle_t h = debug_handle())
        message(h, "Decrypt: reading %s items of %s bytes msg from socket", count_text(count_requests(in)).c_str(),
                count_text(in.total_size()).c_str());
    runtime::syncers::spinlock::guard_t guard(lock_);
    plain_room_t room;
    // Plain bytes come of the bytes the library holds decrypted and of the
    // input (never more than its size); a record the library holds in part
    // can yield more, and then another buffer follows.
    const auto wanted = [this](size_t input) { return static_cast<size_t>(SSL_pending(ssl_)) + input; };
    if (in.empty()) {
        bool drained;
        do {
            int got;
            do {
                BIO_flush(in_);
                BIO_flush(out_);
                drained = pending_encrypted(to_send, Decrypt);
                got = read_plain(wanted(0), plain, room);
            } while (got != 0);
        } while (drained);
    }
    while (!in.empty()) {
        request_queue one = in.pop_front();
        const queue::request* r = one.head();
        if (const handle_t h = debug_handle())
            message(h, "Decrypt: injecting %s encrypted data bytes", count_text(r->size()).c_str());
        if (scope.active)
            runtime::atomic_add64(&stat::decrypt::size, r->size());
        injected_t input(in_, r->data(), r->size());
        do {
            const uint32_t before = input.left();
            const int got = read_plain(wanted(input.left()), plain, room);
            // Stop when the input is used up, or when the library takes no
            // more of it (a closed session): the rest is dropped.
            if (SSL_pending(ssl_) == 0 && (input.left() == 0 || (got == 0 && input.left() == before)))
                break;
        } while (!handshake_failed_);
        pending_encrypted(to_send, Decrypt);
    }
    if (const handle_t h = debug_handle())
        message(h, "Decrypt: decrypted %s bytes and there are %s bytes to send", count_text(plain.total_size()).c_str(),
                count_text(to_send.total_size()).c_str());
}

void engine::encrypt(request_queue& in, request_queue& out)
{
    runtime::monitoring::scope_t scope(&stat::encrypt::time);
    if (scope.active)
        runtime::atomic_inc64(&stat::encrypt::calls);
    if (const handle_t h = debug_handle())
        message(h, "Encrypt: encrypting %s items of %s bytes", count_text(count_requests(in)).c_str(),
                count_text(in.total_size()).c_str());
    runtime::syncers::spinlock::guard_t guard(lock_);
    clear_errors();
    while (!in.empty()) {
        const queue::request* r = in.head();
        if (scope.active)
            runtime::atomic_add64(&stat::encrypt::size, r->size());
        const char* at = r->data();
        size_t left = r->size();
        while (left) {
            const int chunk = static_cast<int>(std::min(left, max_write_chunk));
            const int rc = SSL_write(ssl_, at, chunk);
            if (const handle_t h = debug_handle())
                message(h, "Encrypt: injected %d plain bytes", rc);
            if (rc <= 0) {
                const int err = SSL_get_error(ssl_, rc);
                const std::string text =
                    runtime::format("unable to inject plain data of %d bytes (rc=%d err=%d) because of %s", chunk, rc,
                                    err, write_failure_text(err).c_str());
                if (const handle_t h = debug_handle())
                    message(h, "Encrypt: %s", text.c_str());
                SSL_exception::raise("%s", text.c_str());
            }
            at += rc;
            left -= static_cast<size_t>(rc);
            read_encrypted(out);
        }
        // The request's completion now reports the sending of its records.
        request_queue done = in.pop_front();
        out.append(request_queue::extract_callbacks(done));
    }
    BIO_flush(out_);
    BIO_flush(in_);
    pending_encrypted(out, Encrypt);
    if (const handle_t h = debug_handle())
        message(h, "Encrypt: encrypted %s bytes", count_text(out.total_size()).c_str());
}

}  // namespace common

// ---- client ----

namespace client {

engine::engine(std::shared_ptr<tls::context> context) : common::engine(std::move(context))
{
    if (const handle_t h = debug_handle())
        message(h, "Created SSL client engine @%p", static_cast<void*>(this));
}

engine::~engine()
{
    save_session();
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL client engine @%p", static_cast<void*>(this));
}

std::shared_ptr<tls::engine> engine::make(std::shared_ptr<tls::context> context)
{
    auto* client_context = dynamic_cast<impl::client::context*>(context.get());
    std::shared_ptr<engine> made(new engine(std::move(context)));
    if (const handle_t h = debug_handle())
        message(h, "Init SSL client @%p", static_cast<void*>(made.get()));
    made->init(SSL_set_connect_state);
    if (client_context && !client_context->resume_session(made->ssl_))
        SSL_exception::raise("unable to set SSL session because of %s", ssl_errors().c_str());
    log_ciphers("client", made.get(), made->ssl_);
    return made;
}

void engine::save_session() noexcept
{
    try {
        auto* client_context = dynamic_cast<const impl::client::context*>(context_.get());
        if (!ssl_ || !client_context)
            return;
        if (SSL_SESSION* session = SSL_get1_session(ssl_))
            client_context->save_session(session);
    } catch (const std::exception& e) {
        exceptions::log_exception(0, SS_SSL, "Unable to save SSL session because of %s", &e);
    } catch (...) {
        exceptions::log_exception(0, SS_SSL, "Unable to save SSL session because of %s", nullptr);
    }
}

void engine::handshake_impl()
{
    static const role_t role{SSL_connect, &ssl::stat::cli_time, &ssl::stat::cli_calls, "Client side handshake start",
                             "Client side handshake", "no error but not established connection",
                             "Client side handshake", "Client"};
    switch (handshake_step(role)) {
    case step_t::done:
        save_session();
        break;
    case step_t::failed: {
        const unsigned long e = ERR_peek_error();
        if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            certificate_invalid_ = true;
            const std::string reason =
                ssl_errors() + " (" + X509_verify_cert_error_string(SSL_get_verify_result(ssl_)) + ")";
            if (const handle_t h = is_logged(SS_SSL, LL_TRACE3))
                message(h, "Invalid certificate because of unable to verify server certificate which caused %s",
                        reason.c_str());
        } else {
            const std::string reason = ssl_errors();
            if (const handle_t h = is_logged(SS_SSL, LL_TRACE3))
                message(h, "Unable to establish connection because of %s", reason.c_str());
        }
        ERR_clear_error();
        break;
    }
    case step_t::pending:
    case step_t::failed_before:
        break;
    }
}

}  // namespace client

// ---- server ----

namespace server {

engine::engine(std::shared_ptr<tls::context> context) : common::engine(std::move(context))
{
    if (const handle_t h = debug_handle())
        message(h, "Created SSL server engine @%p", static_cast<void*>(this));
}

engine::~engine()
{
    if (const handle_t h = debug_handle())
        message(h, "Deleted SSL server engine @%p", static_cast<void*>(this));
}

std::shared_ptr<tls::engine> engine::make(std::shared_ptr<tls::context> context)
{
    std::shared_ptr<engine> made(new engine(std::move(context)));
    if (const handle_t h = debug_handle())
        message(h, "Init SSL server @%p", static_cast<void*>(made.get()));
    made->init(SSL_set_accept_state);
    log_ciphers("server", made.get(), made->ssl_);
    return made;
}

void engine::handshake_impl()
{
    static const role_t role{SSL_accept, &ssl::stat::srv_time, &ssl::stat::srv_calls, "Server side handshake impl start",
                             "Server side handshake impl", "no error but not accepted connection",
                             "Server side handshake", "Server"};
    if (handshake_step(role) != step_t::failed)
        return;
    const unsigned long e = ERR_peek_error();
    const int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
        (reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE ||
         reason == SSL_R_TLSV1_BAD_CERTIFICATE_HASH_VALUE)) {
        certificate_invalid_ = true;
        if (const handle_t h = debug_handle())
            message(h, "Invalid certificate because of unable to verify server certificate which caused %s",
                    ssl_errors().c_str());
        ERR_clear_error();
        SSL_invalid_certificate_exception::raise("invalid certificate");
    }
    SSL_exception::raise("unable to accept connection because of %s", ssl_errors().c_str());
}

}  // namespace server

}  // namespace network::tls
