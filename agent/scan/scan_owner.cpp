#include "agent/scan/scan_owner.hpp"

#include "agent/core/configd_tie.hpp"

namespace qe::scan {

void configd_scan_link_t::send_get_lumbra_request(lumbra_callback_t callback)
{
    tie_.send_get_lumbra_request(std::move(callback));
}

void configd_scan_link_t::send_qeskan_notification() { tie_.send_qeskan_notification(); }

void configd_scan_link_t::send_qeskan_result(const boost::system::error_code& error)
{
    tie_.send_qeskan_result(error);
}

}  // namespace qe::scan
