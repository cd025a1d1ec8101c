#pragma once
// The service owner's side of the core services' links: what the discovery
// reply and the logon watcher ask of the owner, the settings the
// server-messages store and the local client server read, each answered from
// the owner's accessors when it is asked. Holds only the owner; a member of
// the owner, declared before the services it serves.

#include "agent/core/discovery.hpp"
#include "agent/core/logon_watcher.hpp"
#include "agent/core/messages_store.hpp"

#include <memory>

class qe_inventory_t;
class qe_client_acceptor_t;

class qe_owner_core_t final : public discovery_owner_iface, public logon_watcher_owner_iface {
public:
    explicit qe_owner_core_t(qe_inventory_t& owner) : owner_(owner) {}

    boost::asio::io_context& get_io_context() override;
    // The enterprise configuration's Discovery and the agent's own switch.
    std::string get_discovery() override;
    bool discovery_enabled() override;
    std::string get_newbie_id() override;
    // USERLOGON through the connector, without a security identifier.
    void send_user_logon(const std::string& user, std::int32_t pid, runtime::timestamp_t time, std::uint32_t kind,
                         const std::string& host, bool logged_in) override;

    // var_lib_dir and srv_msg_autoremove of the effective settings, the
    // enterprise agent section's showSrvMessages.
    qe_server_messages_store_t::settings_t server_messages_settings();
    // The local client server on the configured client_socket_path, handing
    // each client the owner's server-messages store.
    std::shared_ptr<qe_client_acceptor_t> make_client_acceptor();
    // The logon watcher follows the connector's connection up and down.
    void connect_signals();

private:
    qe_inventory_t& owner_;
};
