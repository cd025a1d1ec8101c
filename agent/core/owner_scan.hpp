#pragma once
// The service owner as the scanning services see it: each
// adapter implements one group's narrow owner interface over qe_inventory_t's
// accessors and holds only a reference to the owner, so it can be built
// before the services it serves. io thread only.

#include "agent/scan/scan_links.hpp"

#include <optional>

class qe_inventory_t;

namespace qe::scan {

// The configuration-daemon link as the scanning services use it: a thin
// forwarder to the owner's daemon link, asked for at every call (it may be
// built after this link).
class configd_scan_link_t final : public daemon_link_t {
public:
    explicit configd_scan_link_t(qe_inventory_t& owner) : owner_(owner) {}

    void send_get_lumbra_request(lumbra_callback_t callback) override;
    void send_qeskan_notification() override;
    void send_qeskan_result(const boost::system::error_code& error) override;

private:
    qe_inventory_t& owner_;
};

}  // namespace qe::scan


// qe::scan::owner_link_t for the scanning-service client and the scanner; the
// connector carries their ISCANSTATE and ISCANSTAT.
class owner_scan_t final : public qe::scan::owner_link_t {
public:
    explicit owner_scan_t(qe_inventory_t& owner) : owner_(owner), daemon_link_(owner), server_(owner) {}

    boost::asio::io_context& get_io_context() override;
    qe::scan::daemon_link_t& get_configd_tie() override { return daemon_link_; }
    qe::scan::server_link_t& get_server_connection() override { return server_; }
    bool debug_ipc() override;
    qe::scan::qe_lumbra_t& get_lumbra() override;

private:
    class server_t final : public qe::scan::server_link_t {
    public:
        explicit server_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_iscan_state(const std::string& state, const std::string& id, const std::string& message) override;
        void send_iscan_stat(const std::string& id, const std::string& statistics) override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    qe::scan::configd_scan_link_t daemon_link_;
    server_t server_;
};
