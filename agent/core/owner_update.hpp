#pragma once
// The service owner as the updater sees it: its io_context, settings and
// cache, the connector's update commands and connected signal, the daemon
// link's install request and update permission, the mesh manager's notice of
// installed updates; each call forwarded to qe_inventory_t's member. Holds
// only the owner, so it is built before the updater and outlives it. io
// thread only.

#include "agent/update/updater_links.hpp"

class qe_inventory_t;

// Each further interface is implemented by an object of its own, derived from
// that interface alone: no call through a link needs a this-adjusting thunk.
// GCC 12 at -O3 miscompiles such a thunk inlined into a speculatively
// devirtualised call (the call to the owner's member was dropped).
class owner_update_t final : public qe::update::owner_link_t {
public:
    explicit owner_update_t(qe_inventory_t& owner) : owner_(owner), server_(owner), daemon_(owner), mesh_(owner) {}
    owner_update_t(const owner_update_t&) = delete;
    owner_update_t& operator=(const owner_update_t&) = delete;

    boost::asio::io_context& get_io_context() override;
    const zv::QEAgentConfig& get_config() override;
    qe::cache::manager_t& get_cache_manager() override;
    qe::update::server_link_t& get_server_connection() override { return server_; }
    qe::update::daemon_link_t& get_configd_tie() override { return daemon_; }
    qe::update::mesh_link_t& get_mesh_manager() override { return mesh_; }

private:
    class server_t final : public qe::update::server_link_t {
    public:
        explicit server_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_update_download(const std::string& product, uint64_t revision, int offer,
                                  const std::vector<char>& mask, std::shared_ptr<qe::update::downloader_t> downloader,
                                  std::function<void(bool)> done) override;
        void send_product_state(const std::vector<network::proto::a2s::commands::product_state_t>& states,
                                bool anf) override;
        void connect_connected(std::function<void()> slot) override;

    private:
        qe_inventory_t& owner_;
    };

    class daemon_t final : public qe::update::daemon_link_t {
    public:
        explicit daemon_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_install_updates_request(const zv::InstallRequest& request,
                                          std::function<void(const boost::system::error_code&)> done) override;
        void connect_update_permission(std::function<void(const zv::UpdateInfo&)> slot) override;

    private:
        qe_inventory_t& owner_;
    };

    class mesh_t final : public qe::update::mesh_link_t {
    public:
        explicit mesh_t(qe_inventory_t& owner) : owner_(owner) {}

        void on_updates_received() override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    server_t server_;
    daemon_t daemon_;
    mesh_t mesh_;
};
