#include "agent/core/owner_update.hpp"

#include "agent/conf/effective_settings.hpp"
#include "agent/conf/mesh_mode.hpp"
#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"

#include <utility>

boost::asio::io_context& owner_update_t::get_io_context() { return owner_.get_io_context(); }

const zv::QEAgentConfig& owner_update_t::get_config() { return owner_.get_config().settings(); }

qe::cache::manager_t& owner_update_t::get_cache_manager() { return owner_.get_cache_manager(); }

void owner_update_t::server_t::send_update_download(const std::string& product, uint64_t revision, int offer,
                                                    const std::vector<char>& mask,
                                                    std::shared_ptr<qe::update::downloader_t> downloader,
                                                    std::function<void(bool)> done)
{
    owner_.get_server_connection().send_update_download(product, revision, offer, mask, std::move(downloader),
                                                        std::move(done));
}

void owner_update_t::server_t::send_product_state(
    const std::vector<network::proto::a2s::commands::product_state_t>& states, bool anf)
{
    owner_.get_server_connection().send_product_state(states, anf);
}

void owner_update_t::server_t::connect_connected(std::function<void()> slot)
{
    owner_.get_server_connection().signal_connected.connect(std::move(slot));
}

void owner_update_t::daemon_t::send_install_updates_request(
    const zv::InstallRequest& request, std::function<void(const boost::system::error_code&)> done)
{
    owner_.get_configd_tie().send_install_updates_request(request, std::move(done));
}

void owner_update_t::daemon_t::connect_update_permission(std::function<void(const zv::UpdateInfo&)> slot)
{
    owner_.get_configd_tie().signal_update_permission.connect(std::move(slot));
}

void owner_update_t::mesh_t::on_updates_received() { owner_.get_mesh_manager().on_updates_received(); }
