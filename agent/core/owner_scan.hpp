#pragma once
// The service owner as the scanning services and the scheduler see it: each
// adapter implements one group's narrow owner interface over qe_inventory_t's
// accessors and holds only a reference to the owner, so it can be built
// before the services it serves. io thread only.

#include "agent/scan/scan_links.hpp"
#include "agent/scheduler/scheduler_links.hpp"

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

// The scan request of the server's scan settings text, as the scheduler
// takes it: the conversion's request and actions, `exclusive` for an
// interactive scan. Raises std::runtime_error (or derived) for settings it
// cannot read, whatever the conversion raised.
qeskan_params_t convert_scan_settings_for_scheduler(const std::string& settings);

// scheduler_owner_t for the scheduler: the command queue's JOBEXECUTED, the
// real scanner, the State's `scheduler` field and the deprecated files. Shell
// commands run by the scheduler's own runner (the interface's default).
class owner_scheduler_t : public scheduler_owner_t,
                          public scheduler_msg_queue_t,
                          public scheduler_scanner_t,
                          public scheduler_cache_t {
public:
    explicit owner_scheduler_t(qe_inventory_t& owner) : owner_(owner) {}

    boost::asio::io_context& get_io_context() override;
    scheduler_msg_queue_t& get_msg_queue() override { return *this; }
    scheduler_scanner_t& get_scanner() override { return *this; }
    scheduler_cache_t& get_cache_manager() override { return *this; }
    qeskan_params_t convert_scan_settings(const std::string& settings) override;

    void add_jobx_cmd(bool success, const std::string& name, const std::string& id, const std::string& text) override;

    // An exclusive scan is the scanner's interactive one (reported to the
    // server, refused with EC_NOT_READY while anything else runs).
    scan_task_handle_t scan(const qeskan_params_t& params, scan_done_t on_done) override;
    void cancel_scantask(scan_task_handle_t task) override;

    std::optional<scheduler_record_t> scheduler() override;
    void write_scheduler(const scheduler_record_t* record) override;
    bool deprecated_exists(const std::string& name) override;
    void deprecated_read(const std::string& name,
                         const std::function<void(const void* data, unsigned size)>& callback) override;
    void deprecated_remove(const std::string& name) override;

private:
    qe_inventory_t& owner_;
};
