#pragma once
// The configuration-daemon link as the scanning services use it: a thin
// forwarder the service owner hands them through qe::scan::owner_t.

#include "agent/scan/scan_links.hpp"

class qe_configd_tie_t;

namespace qe::scan {

class configd_scan_link_t : public daemon_link_t {
public:
    explicit configd_scan_link_t(qe_configd_tie_t& tie) : tie_(tie) {}

    void send_get_lumbra_request(lumbra_callback_t callback) override;
    void send_qeskan_notification() override;
    void send_qeskan_result(const boost::system::error_code& error) override;

private:
    qe_configd_tie_t& tie_;
};

}  // namespace qe::scan
