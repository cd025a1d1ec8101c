#pragma once
// The common data socket over a socket_iface: one strand serialises every
// completion and posted step; handlers of pending operations hold the
// implementation and a close-locker copy strongly (a send also the blocks it
// sends, a read its buffer) and the socket only weakly, so a socket its owner
// has dropped ignores late completions and the system socket is closed once
// the last of them is gone.
//
// Owned by shared pointers only (the factory makes it). send, ssl_handshake
// and close may be called from any thread; the rest of the work runs on the
// strand.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/stream/socket.hpp"
#include "network/stream/input.hpp"
#include "network/stream/socket_iface.hpp"
#include "network/stream/socket_queue.hpp"
#include "network/timers/steady.hpp"
#include "network/timers/strand.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::tls {
class engine;
}

namespace network::stream {

class plain_socket : public data_socket, public std::enable_shared_from_this<plain_socket> {
public:
    using sh_plain_socket = std::shared_ptr<plain_socket>;

    // `iface` must be set ("assertion failed: %s" "_sock.get()").
    plain_socket(sh_strand strand, sh_socket_iface iface, std::shared_ptr<tls::context> context, bool secure_start,
                 runtime::logging::subsystem_t subsystem, bool peer_name, uint32_t max_read_size,
                 uint32_t max_send_batch, bool log_errors);
    plain_socket(const boost::asio::executor& executor, sh_socket_iface iface, std::shared_ptr<tls::context> context,
                 bool secure_start, runtime::logging::subsystem_t subsystem, bool peer_name, uint32_t max_read_size,
                 uint32_t max_send_batch, bool log_errors);
    ~plain_socket() override;

    void send(const shared_data& data) override;
    bool flush(const int64_t& timeout) override;
    void shutdown() override;
    void close() override;
    void ssl_handshake(const shared_data& data) override;
    boost::asio::executor io_context() const override { return strand_->get_executor(); }
    void set_tls_context(const std::shared_ptr<tls::context>& context) override;
    void set_linger(bool on, int seconds) override;
    void set_option(int value) override;
    void set_ttl(int hops) override;
    void set_no_delay(bool on) override;
    void set_on_sent(on_sent_t handler) override;
    void set_on_recv(on_recv_t handler) override;
    void set_on_connected(on_connected_t handler) override;
    void set_on_disconnected(on_disconnected_t handler) override;
    void set_on_secured(std::function<void(const std::string&)> handler) override;
    void set_on_invalid_certificate(std::function<void()> handler) override;
    void set_on_acknowledge(std::function<void()> handler) override;
    bool has_tls(bool established) const override;
    SSL* tls_handle() const override;
    std::string tls_description() const override;
    std::string local_address_text(bool with_port) const override;
    std::string remote_address_text(bool with_port) const override;
    std::string remote_endpoint_text(bool with_scheme, bool with_port, bool) const override;
    std::string interface_name(int) const override;
    std::string connection_address_text(const std::list<network::utils::interface_t>& interfaces) const override;
    std::string name() const override;
    std::string close_reason() const override;
    uint64_t bytes_received() const override { return runtime::atomic_load64(&bytes_received_); }
    uint64_t bytes_sent() const override { return runtime::atomic_load64(&bytes_sent_); }
    std::shared_ptr<sockaddr_t> remote_sockaddr() const override;
    bool is_opened() const override { return opened_.load(); }

    // Finishes a socket made to connect: installs the handlers, opens the
    // descriptor ("unable to create client socket because of %s"), calls
    // `prepare` when given. The connect starts when the returned value is
    // released.
    class connecting_socket;
    static connecting_socket connect_new(sh_plain_socket socket, on_connected_t on_connected, on_recv_t on_recv,
                                         on_disconnected_t on_disconnected,
                                         const std::function<void(const sh_plain_socket&)>& prepare = {});
    // Starts an already connected socket (pair, adopted, accepted).
    static sh_plain_socket use_ready_socket(sh_plain_socket socket, on_recv_t on_recv,
                                            on_disconnected_t on_disconnected);

    // Used by the listener for an accepted connection.
    void finish_init();
    void start();
    const sh_socket_iface& iface() const { return iface_; }

private:
    friend class plain_acceptor;

    using holder_recv = std::shared_ptr<const on_recv_t>;
    using holder_sent = std::shared_ptr<const on_sent_t>;
    using holder_acknowledge = std::shared_ptr<const std::function<void()>>;

    void start_connect();
    void on_connect(const error_code& ec, const std::string& target);
    std::string make_name() const;
    void set_reason(const std::string& text);
    void fail(const std::string& text);  // reason, error flag

    // Posts `step` (a send or a TLS switch) to the strand, behind the ones
    // posted before; `failure` logs what it throws.
    template <class F>
    void post_in_order(const char* failure, F&& step);
    void send_later(const shared_data& data, bool raw);
    void enqueue(const shared_data& data, bool raw);
    // Cuts the next pieces; what a buffer's callback sent meanwhile is
    // queued behind them (cut at once when they are none).
    void cut_send_queue();
    void process_send_queue(bool from_send);
    void on_data_block_sent(const error_code& ec, size_t size);

    // How reading goes on after a read: it stopped (the connection ends),
    // through a wait in the context, or at once (the read filled its buffer).
    enum class read_next_t { stop, wait, now };
    size_t read_capacity() const;
    // The spare buffer, the last full read's once its receiver let it go, or
    // a new one. Its size is the read capacity.
    std::shared_ptr<input> read_buffer();
    void start_read();
    void on_input(const error_code& ec, size_t got);
    read_next_t take_input(const error_code& ec, size_t got, const std::shared_ptr<input>& in);
    void process_read_error(const error_code& ec);
    // Hands received data to the receive handler; false: the connection ends.
    bool deliver(const shared_data& data);

    void create_ssl_engine(const char* reason);
    bool tls_in_force() const { return tls_started_ || has_tls(true); }
    std::shared_ptr<tls::engine> current_engine() const;
    void do_ssl_handshake();
    void ssl_handshake_later(const shared_data& data);
    // The decrypted data for the application; null: end the connection.
    shared_data process_tls_input(const char* data, size_t size);

    void on_disconnect();
    void process_disconnect(const std::string& text);
    void release_handlers();
    static void deferred_close(timers::sh_steady timer, sh_strand strand, sh_socket_iface iface,
                               network::utils::sh_close_guard_t guard, const error_code& ec);

    // A completion of an operation of the implementation, run on the strand;
    // the second form holds no close locker (each operation holds one).
    template <class F>
    auto bind_completion(F&& member);
    template <class F>
    sh_io_completion shared_completion(F&& member);
    network::utils::sh_close_locker_t locker() const;

    mutable runtime::syncers::spinlock name_lock_;
    mutable runtime::syncers::spinlock error_lock_;
    mutable runtime::syncers::spinlock locker_lock_;
    std::string name_{"unconnected"};
    std::string reason_;
    std::atomic<bool> reason_set_{false};
    on_connected_t on_connected_;
    on_disconnected_t on_disconnected_;
    std::function<void(const std::string&)> on_secured_;
    std::function<void()> on_invalid_certificate_;
    // Held by shared pointer, so that a completion takes them without
    // copying a function under the lock.
    holder_acknowledge on_acknowledge_;
    holder_recv on_recv_;
    holder_sent on_sent_;

    sh_strand strand_;
    sh_socket_iface iface_;
    std::shared_ptr<tls::context> tls_context_;
    std::shared_ptr<tls::engine> tls_engine_;
    sh_plain_socket tls_self_;
    utils::socket_queue queue_;
    std::vector<std::pair<shared_data, bool>> held_sends_;  // (data, raw) sent during a cut
    std::vector<std::pair<shared_data, bool>> held_queued_;  // the ones being queued, for their room
    std::unique_ptr<utils::socket_queue> late_queue_;
    network::utils::sh_close_locker_t locker_;
    std::string dump_;
    // The completions of the reads and of the writes (strand only; made at
    // the first of each).
    sh_io_completion read_completion_;
    sh_io_completion send_completion_;
    // The buffer of the read under way (strand only).
    std::shared_ptr<input> reading_;
    // The receive buffer of a read that filled less than half of it, kept
    // for the next read (strand only).
    std::shared_ptr<input> spare_input_;
    // The last read that filled its buffer, as handed to the receiver: kept
    // for the next read, which takes both once the receiver let it go.
    struct full_read_t {
        std::shared_ptr<input> buffer;
        std::shared_ptr<data_buffer> data;  // over the buffer
    } last_read_;

    uint64_t bytes_received_ = 0;
    uint64_t bytes_sent_ = 0;
    const uint32_t max_read_size_;
    const uint32_t max_send_batch_;
    const runtime::logging::subsystem_t subsystem_;
    std::atomic<bool> error_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> shutdown_done_{true};
    std::atomic<bool> secure_start_;
    // Set once a TLS engine was made; from then on nothing leaves in plain,
    // even after the handlers and the engine were released.
    std::atomic<bool> tls_started_{false};
    bool peer_name_;
    bool disconnect_reported_ = false;
    bool write_active_ = false;
    // Sends and TLS switches posted and not yet run on the strand: while
    // there are any, a send made on the strand goes behind them.
    std::atomic<unsigned> posted_sends_{0};
    unsigned writes_at_once_ = 0;  // writes completed at once since the last wait
    bool cutting_ = false;  // inside cut_send_queue()
    bool handshake_done_ = false;
    const bool log_errors_;
};

using sh_plain_socket = plain_socket::sh_plain_socket;

// Owns a socket that still has to connect; releasing it (destruction while
// it owns the socket) starts the connect. Move it on to keep it waiting.
class plain_socket::connecting_socket {
public:
    explicit connecting_socket(sh_plain_socket socket) : socket_(std::move(socket)) {}
    connecting_socket(connecting_socket&& other) noexcept : socket_(std::move(other.socket_)) {}
    connecting_socket& operator=(connecting_socket&&) = delete;
    ~connecting_socket();

    operator sh_data_socket() const { return socket_; }
    const sh_plain_socket& socket() const { return socket_; }

private:
    sh_plain_socket socket_;
};
using connecting_socket = plain_socket::connecting_socket;

// The concrete sockets (they differ only in their types).
template <class Socket>
class generic_socket final : public plain_socket {
public:
    using plain_socket::plain_socket;
};
using tcpip_socket = generic_socket<tcp_socket_t>;
using unixds_socket = generic_socket<unix_socket_t>;

// The failed-operation log line ("read", "accept connection").
void log_operation_error(runtime::logging::subsystem_t subsystem, unsigned level, const runtime::lstr_t& operation,
                         const char* const& name, const error_code& ec);

}  // namespace network::stream
