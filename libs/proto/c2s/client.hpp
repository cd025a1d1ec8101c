#pragma once
// The connection layer of the server connection: on the text protocol layer,
// under the session layer. It owns the connection's parameter record,
// negotiates the protocol version and learns the server's capabilities and
// flavour, decides and switches on compression and encryption, checks the
// server's signature, answers the control commands (PING, NOOP, STOP,
// VIOLATION, EMPLACED), reports violations to the server before it leaves and
// disconnects smartly (STOP, then at most 5 seconds). Commands it does not
// know pass up. Held by a shared pointer; runs on the connection's executor.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/timers/steady.hpp"
#include "proto/c2s/capabilities.hpp"
#include "proto/c2s/channel_factories.hpp"
#include "proto/c2s/connection_params.hpp"
#include "proto/cmd/app_layer_base.hpp"
#include "proto/text/text_protocol_layer.hpp"
#include "runtime/crypto/gost_exchange.hpp"
#include "runtime/threads/syncers.hpp"

namespace network::proto::c2s {

enum possible_t : int { no = 0, yes = 1, possible = 2, error = 3 };
enum crypt_type_t : int { crypt_none = 0, crypt_gost = 1, crypt_tls = 2 };
enum cname_mode_t : int { cname_nbt = 0, cname_dns = 1, cname_fqdn = 2 };
enum flavour_t : int { flavour_none = 0, flavour_polmira = 1, flavour_vintaro = 2 };

class client_t : public app_layer_base<client_t, text_protocol_layer>, public text_protocol_layer::events_t {
public:
    class events_t : public app_layer_events_t {
    public:
        virtual void on_connected(bool /*connected*/, const std::string& /*text*/) {}
        virtual void on_invalid_signature() {}
        // 0: PROTOCOL arrived; 1: SIGNATURE arrived; 2: the signature was accepted.
        virtual void on_handshake(int /*stage*/) {}
        virtual void on_server_violation(const std::string& /*reason*/) {}
        virtual void on_emplaced(const std::string& /*identifier*/, const std::string& /*password*/,
                                 const std::string& /*extra*/)
        {
        }
        virtual void on_not_emplaced(const std::string& /*reason*/) {}
        virtual void collect_capabilities(const capabilities_t& /*server*/, capabilities_t& /*own*/) {}
        virtual void on_try_next_server() {}
    };

    // `handshake_query`: whether the layer above considers the session established.
    static std::shared_ptr<client_t> create(std::shared_ptr<network::transformation_iface> lower,
                                            const std::string& protocol_name, std::function<bool()> handshake_query);
    ~client_t() override;

    // Raises BUG_exception, changing nothing, for a version outside 2.18-3.62.
    void connect(const std::string& endpoint, const connection_params_t& params);
    // The smart disconnect; `final` clears the try-next-server flag. While
    // the connection is up it sends STOP once: a later call during the same
    // close sends nothing more.
    void disconnect(bool final);
    // The violation procedure (VIOLATION, then STOP); also the text layer's report.
    void on_violation(const char* reason) override;
    // The protocol-error entry of the layer above's dispatch.
    void on_error(const char* reason);

    connection_params_t server_info() const;
    bool version_at_least(unsigned major, unsigned minor) const;
    void set_credentials(const std::string& identifier, const std::string& password);
    void set_session_text(const std::string& text);
    void subscribe(std::weak_ptr<events_t> subscriber);
    void unsubscribe_all();

    runtime::security::exchange::client& make_key_exchange(const runtime::lstr_t& text);
    void start_filters(uint32_t a, uint32_t b);

    // Forwarded to the text protocol layer.
    uint32_t async_send(network::request_queue&& command) { return text_->async_send(std::move(command)); }
    void inject_cmd(const std::string& text) { text_->inject_cmd(text); }
    void attach_body_file(const char* path, bool append) { text_->attach_body_file(path, append); }
    void set_body_writer(std::shared_ptr<body_writer_iface> writer) { text_->set_body_writer(std::move(writer)); }
    void restart_idle_timer() { text_->lower().restart_idle_timer(); }
    void set_idle_timeout(int64_t ticks) { text_->lower().set_idle_timeout(ticks); }
    void set_transport_settings(const network::layer_settings_t& settings)
    {
        text_->lower().set_transport_settings(settings);
    }
    void reconnect_next(bool flag) { text_->lower().reconnect_next(flag); }
    void reconnect(bool flag) { text_->lower().reconnect(flag); }
    const std::shared_ptr<text_protocol_layer>& text_layer() const { return text_; }
    const std::string& name() const { return name_; }

    unsigned agreed_major() const { return agreed_major_; }
    unsigned agreed_minor() const { return agreed_minor_; }
    flavour_t flavour() const { return flavour_; }
    cname_mode_t name_mode() const { return name_mode_; }
    bool compression_on() const { return compression_; }
    crypt_type_t encryption_type() const { return encryption_; }
    bool connected() const { return connected_; }
    // STOP has gone out on this connection: it is closing.
    bool stopping() const { return stopping_; }

    capabilities_t server_capabilities;

    // Events of the text protocol layer.
    void on_connected(bool connected, const std::string& text) override;
    void on_disconnected(const std::string& reason) override;

    // Used by the handlers of the control commands.
    // False for a server too old to talk to (the violation has started).
    bool negotiate(unsigned major, unsigned minor, const runtime::lstr_t& capabilities);
    void set_compression(bool remote);
    void set_encryption(crypt_type_t requested);
    void create_ssl_context(bool unverified);
    const std::string& protocol_name() const { return protocol_name_; }
    // The SIGNMESSAGE challenge, replacing any earlier one; its words.
    std::string new_challenge();
    // Takes the challenge out of the layer; false when none was held.
    bool take_challenge(uint32_t (&words)[8]);
    void accept_server_key(std::shared_ptr<runtime::security::gost_signature_t> key) { server_key_ = std::move(key); }
    bool has_server_key() const { return static_cast<bool>(server_key_); }
    // The server's public key that matched its signature; empty before.
    const std::shared_ptr<runtime::security::gost_signature_t>& server_key() const { return server_key_; }
    std::shared_ptr<runtime::security::exchange::client> take_key_exchange() { return std::move(exchange_); }
    // Calls every live subscriber (of a copy: they may come and go meanwhile).
    template <class F>
    void notify(F&& call)
    {
        notify_live(subscribers_, call);
    }

private:
    client_t(std::shared_ptr<text_protocol_layer> text, const std::string& protocol_name,
             std::function<bool()> handshake_query);
    void start_compression();
    void start_encryption(uint32_t a, uint32_t b);
    void arm_timer(void (*expired)(client_t&));
    void log_statistics() const;

    std::string name_;
    mutable runtime::syncers::spinlock record_lock_;
    connection_params_t record_;
    sh_context_t tls_context_;
    bool tls_unverified_ = false;
    unsigned agreed_minor_ = 0, agreed_major_ = 0;
    cname_mode_t name_mode_ = cname_nbt;
    bool compression_ = false;
    crypt_type_t encryption_ = crypt_none;
    std::string protocol_name_;
    std::unique_ptr<uint32_t[]> challenge_;
    std::shared_ptr<runtime::security::exchange::client> exchange_;
    std::shared_ptr<runtime::security::gost_signature_t> server_key_;
    flavour_t flavour_ = flavour_none;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stopping_{false};
    std::vector<std::weak_ptr<events_t>> subscribers_;
    std::function<bool()> handshake_query_;
    network::timers::sh_steady timer_;
    runtime::syncers::spinlock timer_lock_;
    std::shared_ptr<text_protocol_layer> text_;
};

}  // namespace network::proto::c2s
