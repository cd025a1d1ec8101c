#include "agent/core/owner_scan.hpp"

#include "agent/core/configd_tie.hpp"
#include "agent/core/qe_inventory.hpp"
#include "agent/core/server_connection.hpp"
#include "agent/conf/effective_settings.hpp"
#include "agent/scan/scanner.hpp"

namespace qe::scan {

void configd_scan_link_t::send_get_lumbra_request(lumbra_callback_t callback)
{
    owner_.get_configd_tie().send_get_lumbra_request(std::move(callback));
}

void configd_scan_link_t::send_qeskan_notification() { owner_.get_configd_tie().send_qeskan_notification(); }

void configd_scan_link_t::send_qeskan_result(const boost::system::error_code& error)
{
    owner_.get_configd_tie().send_qeskan_result(error);
}

}  // namespace qe::scan

boost::asio::io_context& owner_scan_t::get_io_context() { return owner_.get_io_context(); }

bool owner_scan_t::debug_ipc() { return owner_.get_config().settings().debug_ipc(); }

qe::scan::qe_lumbra_t& owner_scan_t::get_lumbra() { return owner_.get_lumbra(); }

void owner_scan_t::server_t::send_iscan_state(const std::string& state, const std::string& id,
                                              const std::string& message)
{
    owner_.get_server_connection().send_iscan_state(state, id, message);
}

void owner_scan_t::server_t::send_iscan_stat(const std::string& id, const std::string& statistics)
{
    owner_.get_server_connection().send_iscan_stat(id, statistics);
}
