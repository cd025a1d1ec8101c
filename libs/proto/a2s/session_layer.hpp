#pragma once
// The session layer of the server connection: on the connection layer, under
// the agent's client. Once the server's signature is accepted it identifies
// the station (START and LOGIN for a station with a login, NEWBIE for a new
// one, EMPLACE for one registering through its group), reports the station's
// addresses after login (NETADDRESS) and from then on lets application
// commands pass both ways. Its progress is the session machine; every outcome
// reaches the subscribers. Held by a shared pointer; runs on the connection's
// executor.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "network/ip/interfaces.hpp"
#include "proto/a2s/connection_status.hpp"
#include "proto/a2s/session_machine.hpp"
#include "proto/c2s/client.hpp"

namespace network::proto::a2s {

class session_layer : public c2s::client_t::events_t, public app_layer_base<session_layer, c2s::client_t> {
public:
    using machine_t = session_machine_t;
    using interfaces_t = std::list<network::utils::interface_t>;

    class events_t : public app_layer_events_t {
    public:
        // A ready session lost its connection.
        void on_disconnected(const std::string& /*reason*/) override {}
        void on_violation(const char* /*reason*/) override {}
        // A connection attempt ended: none with "connected successfully", else the failure.
        virtual void on_connected(connection_errors /*code*/, const char* /*text*/) {}
        virtual void on_connection_event(connection_event /*event*/) {}
        // The station id chosen for a new station.
        virtual void on_session_text(const char* /*text*/) {}
        virtual void on_credentials(const char* /*id*/, const char* /*password*/) {}
        // Every GOTIT and AUTHORIZE: the raw parameter text.
        virtual void on_identification_reply(const std::string& /*text*/) {}
    };

    static std::shared_ptr<session_layer> create(std::shared_ptr<network::transformation_iface> lower);
    ~session_layer() override;
    session_layer(const session_layer&) = delete;
    session_layer& operator=(const session_layer&) = delete;

    void connect(const std::string& server, const connection_params_t& params);
    bool is_ready() const;
    // The smart disconnect, final.
    void disconnect();
    // A new attempt: the next server after a failure, else the same one.
    void retry();
    // Application data: sent only when ready; 0 when not sent.
    uint32_t send(network::request_queue&& command);
    // The layer's own commands, without the readiness test.
    uint32_t send_session_cmd(network::request_queue&& command);
    void subscribe(std::weak_ptr<events_t> subscriber);
    void unsubscribe_all();
    // The protocol-error entry of the layer above's dispatch.
    void on_error(const char* reason) { lower_->on_error(reason); }

    bool version_at_least(unsigned major, unsigned minor) const { return lower_->version_at_least(major, minor); }
    unsigned protocol_major() const { return lower_->agreed_major(); }
    unsigned protocol_minor() const { return lower_->agreed_minor(); }
    const c2s::capabilities_t& server_capabilities() const { return lower_->server_capabilities; }
    c2s::flavour_t flavour() const { return lower_->flavour(); }
    connection_params_t server_info() const { return lower_->server_info(); }
    void set_credentials(const std::string& identifier, const std::string& password)
    {
        lower_->set_credentials(identifier, password);
    }
    void inject_cmd(const std::string& text) { lower_->inject_cmd(text); }
    void attach_body_file(const char* path, bool append) { lower_->attach_body_file(path, append); }
    void set_body_writer(std::shared_ptr<body_writer_iface> writer) { lower_->set_body_writer(std::move(writer)); }
    void set_idle_timeout(int64_t ticks) { lower_->set_idle_timeout(ticks); }
    void restart_idle_timer() { lower_->restart_idle_timer(); }
    void set_transport_settings(const network::layer_settings_t& settings)
    {
        lower_->set_transport_settings(settings);
    }
    c2s::client_t& connection() const { return *lower_; }
    machine_t& machine() { return machine_; }
    const machine_t& machine() const { return machine_; }

    // The host's interfaces come from `source` (tests); empty restores the system list.
    void set_interface_source(std::function<interfaces_t()> source) { interface_source_ = std::move(source); }

    // Used by the handlers of the identification answers.
    void send_login(const std::string& answer);
    void send_emplace(const std::string& answer);
    network::request_queue build_newbie(const std::string& station_id);
    void send_netaddress();
    // Registers as a new station: the station id, then NEWBIE.
    void send_newbie(const std::string& station_id);
    void set_station_id(const std::string& id);
    void raise_connection_event(connection_event event);
    // The outcome of the connection to the subscribers' on_connected, once
    // per connection: a close after a refusal reports nothing more.
    void raise_result(connection_errors code, const char* text);
    std::string machine_name();
    // Logs, once per connection, that credentials came the unprotected way.
    void warn_legacy_credentials(const char* command);
    // Lower-case hexadecimal HMAC-MD5 of `challenge` keyed with `key`.
    static std::string challenge_answer(const std::string& key, const std::string& challenge);
    // "{uuid}" for a new station.
    static std::string new_station_id();

    // Calls every live subscriber (of a copy: they may come and go meanwhile).
    template <class F>
    void notify(F&& call)
    {
        notify_live(subscribers_, call);
    }

    // Events of the connection layer.
    void on_disconnected(const std::string& reason) override;
    void on_violation(const char* reason) override;
    void on_connected(bool connected, const std::string& text) override;
    void on_invalid_signature() override;
    void on_handshake(int stage) override;
    void on_server_violation(const std::string& reason) override;
    void on_emplaced(const std::string& identifier, const std::string& password, const std::string& extra) override;
    void on_not_emplaced(const std::string& reason) override;
    void on_try_next_server() override;

private:
    explicit session_layer(std::shared_ptr<c2s::client_t> lower);
    void start_identification();
    void put_down();
    uint32_t system_id() const;
    const interfaces_t& interfaces();
    std::string address_text();

    std::shared_ptr<c2s::client_t> lower_;
    machine_t machine_;
    std::vector<std::weak_ptr<events_t>> subscribers_;
    std::string server_;
    // Why the attempt's connection dropped before the session was ready: the
    // cause of a failure that the lower layers report without a text.
    std::string drop_reason_;
    std::unique_ptr<interfaces_t> interfaces_;
    std::function<interfaces_t()> interface_source_;
    bool legacy_warned_ = false;
    bool result_raised_ = false;
};

}  // namespace network::proto::a2s
