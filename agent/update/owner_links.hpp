#pragma once
// The updater's links over the service owner's own members: each call goes to
// the owner's accessor and the member of the agent core it names, so the
// owner makes one of these beside the updater and hands it to create():
//
//   links_ = std::make_unique<qe::update::owner_links_t<qe_inventory_t>>(*this);
//   updater_ = qe::update::updater_t::create(*links_);
//
// Instantiated only by its user; lives as long as the updater.

#include <utility>

#include "agent/update/updater_links.hpp"

namespace qe::update {

// Each interface is implemented by an object of its own, derived from that
// interface alone: no call through a link needs a this-adjusting thunk. GCC 12
// at -O3 miscompiles such a thunk inlined into a speculatively devirtualised
// call (the call to the owner's member was dropped).
template <class Owner>
class owner_links_t final : public updater_owner_iface {
public:
    explicit owner_links_t(Owner& owner) : owner_(owner), connection_(owner), configd_(owner), mesh_(owner) {}

    boost::asio::io_context& get_io_context() override { return owner_.get_io_context(); }
    const zv::QEAgentConfig& get_config() override { return owner_.get_config().settings(); }
    qe::cache::manager_t& get_cache_manager() override { return owner_.get_cache_manager(); }
    server_connection_iface& get_server_connection() override { return connection_; }
    configd_tie_iface& get_configd_tie() override { return configd_; }
    mesh_manager_iface& get_mesh_manager() override { return mesh_; }

private:
    class connection_links_t final : public server_connection_iface {
    public:
        explicit connection_links_t(Owner& owner) : owner_(owner) {}

        void send_update_download(const std::string& product, uint64_t revision, int offer,
                                  const std::vector<char>& mask, std::shared_ptr<downloader_t> downloader,
                                  std::function<void(bool)> done) override
        {
            owner_.get_server_connection().send_update_download(product, revision, offer, mask, std::move(downloader),
                                                                std::move(done));
        }
        void send_product_state(const std::vector<network::proto::a2s::commands::product_state_t>& states,
                                bool anf) override
        {
            owner_.get_server_connection().send_product_state(states, anf);
        }
        void connect_connected(std::function<void()> slot) override
        {
            owner_.get_server_connection().signal_connected.connect(std::move(slot));
        }

    private:
        Owner& owner_;
    };

    class configd_links_t final : public configd_tie_iface {
    public:
        explicit configd_links_t(Owner& owner) : owner_(owner) {}

        void send_install_updates_request(const zv::InstallRequest& request,
                                          std::function<void(const boost::system::error_code&)> done) override
        {
            owner_.get_configd_tie().send_install_updates_request(request, std::move(done));
        }
        void connect_update_permission(std::function<void(const zv::UpdateInfo&)> slot) override
        {
            owner_.get_configd_tie().signal_update_permission.connect(std::move(slot));
        }

    private:
        Owner& owner_;
    };

    class mesh_links_t final : public mesh_manager_iface {
    public:
        explicit mesh_links_t(Owner& owner) : owner_(owner) {}

        void on_updates_received() override { owner_.get_mesh_manager().on_updates_received(); }

    private:
        Owner& owner_;
    };

    Owner& owner_;
    connection_links_t connection_;
    configd_links_t configd_;
    mesh_links_t mesh_;
};

}  // namespace qe::update
