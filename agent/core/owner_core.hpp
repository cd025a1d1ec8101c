#pragma once
// The service owner's side of the core services' links: what the discovery
// reply and the logon watcher ask of the owner, each implemented by a member
// object of its own; the settings the server-messages store and the local
// client server read; each answered from the owner's accessors when it is
// asked. Holds only the owner; a member of the owner, declared before the
// services it serves. io thread only.

#include "agent/core/core_links.hpp"
#include "agent/core/messages_store.hpp"

#include <memory>

class qe_inventory_t;
class qe_client_acceptor_t;

// No class derives from two links: see owner_update.hpp for why.
class owner_core_t final {
public:
    explicit owner_core_t(qe_inventory_t& owner) : owner_(owner), discovery_(owner), logon_watcher_(owner) {}
    owner_core_t(const owner_core_t&) = delete;
    owner_core_t& operator=(const owner_core_t&) = delete;

    discovery_owner_link_t& discovery() { return discovery_; }
    logon_watcher_owner_link_t& logon_watcher() { return logon_watcher_; }

    // var_lib_dir and srv_msg_autoremove of the effective settings, the
    // enterprise agent section's showSrvMessages.
    qe_server_messages_store_t::settings_t server_messages_settings();
    // The local client server on the configured client_socket_path, handing
    // each client the owner's server-messages store.
    std::shared_ptr<qe_client_acceptor_t> make_client_acceptor();
    // The logon watcher follows the connector's connection up and down.
    void connect_signals();

private:
    class discovery_t final : public discovery_owner_link_t {
    public:
        explicit discovery_t(qe_inventory_t& owner) : owner_(owner) {}

        boost::asio::io_context& get_io_context() override;
        // The enterprise configuration's Discovery and the agent's own switch.
        std::string get_discovery() override;
        bool discovery_enabled() override;
        std::string get_newbie_id() override;

    private:
        qe_inventory_t& owner_;
    };

    class logon_watcher_t final : public logon_watcher_owner_link_t {
    public:
        explicit logon_watcher_t(qe_inventory_t& owner) : owner_(owner) {}

        boost::asio::io_context& get_io_context() override;
        void send_user_logon(const std::string& user, std::int32_t pid, runtime::timestamp_t time,
                             std::uint32_t kind, const std::string& host, bool logged_in) override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    discovery_t discovery_;
    logon_watcher_t logon_watcher_;
};
