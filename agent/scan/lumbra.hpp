#pragma once
// The agent's one client of the local scanning service. It owns the
// connector, the connection and the threats database reader; queues the scan
// requests of its user (the scanner) and starts them once the service is
// reachable and its threats database open; routes each task's progress,
// reports and end to the request's delegate; asks the service to act on every
// threat found, by the request's action set; turns threat notifications into
// records for the statistics; and re-raises every scan-information block.
//
// Made once by the service owner; io thread only. Requests are named by ids:
// cancelling an id that has ended (or never was) does nothing.
//
// States: Idle (nothing), Connecting (the connector works), Linked (a
// connection, the threats database not yet open, its reader perhaps opening
// it off the io thread: requests wait, and no second connection is made),
// Ready (requests start at once).

#include "agent/scan/lumbra_connection.hpp"
#include "agent/scan/lumbra_connector.hpp"
#include "agent/scan/lumbra_threats_db.hpp"
#include "agent/scan/scan_links.hpp"

#include <boost/signals2/signal.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>

namespace qe::scan {

class qe_lumbra_t {
public:
    // What the owner of one request hears. Each request ends with exactly one
    // on_scan_finished or on_connection_error, unless the client goes first.
    class delegate_t {
    public:
        virtual void on_connection_error(const boost::system::error_code& error) = 0;
        virtual void on_scan_finished(const boost::system::error_code& error) = 0;
        virtual void on_scan_progress(const lm::ScanProgress& progress) = 0;
        // A report without threat, and one without threat that carries a scan error.
        virtual void on_scan_report(const zv::ScanReport& report) = 0;
        virtual void on_scan_error_report(const zv::ScanReport& report) = 0;
        // The service's answer to the operation on one found threat.
        virtual void on_threat_processed(std::exception_ptr error, zv::ThreatOp op, const zv::ScanReport& report) = 0;

    protected:
        ~delegate_t() = default;
    };

    using request_handle_t = std::uint64_t;

    struct request_t {
        delegate_t* delegate = nullptr;
        lm::ScanRequest request;
        bool report_clean = false;
        bool report_errors = false;
        bool report_threats = false;
        lm::ActionSet actions;
        bool progress = false;
        qe_lumbra_connection_t::task_handle_t task;
        request_handle_t id = 0;
    };

    static std::shared_ptr<qe_lumbra_t> create(owner_link_t& owner);
    explicit qe_lumbra_t(owner_link_t& owner);
    // Drops every request uncalled and closes the link.
    ~qe_lumbra_t();
    qe_lumbra_t(const qe_lumbra_t&) = delete;
    qe_lumbra_t& operator=(const qe_lumbra_t&) = delete;

    // Never fails for a missing service: the request waits.
    request_handle_t scan(delegate_t* delegate, const lm::ScanRequest& request, bool report_clean, bool report_errors,
                          bool report_threats, const lm::ActionSet& actions, bool progress);
    // A running task is interrupted (its end comes from the service); a
    // waiting one ends with EC_CANCELED, posted.
    void cancel_request(request_handle_t handle);
    // The first pass connects nothing; a later one without a link schedules an attempt.
    void reconfigure(bool first_pass);

    boost::signals2::signal<void(const qe_threat_t&)> threat_signal;
    boost::signals2::signal<void(const lm::ScanInfo&)> scan_info_signal;

    // For tests and diagnostics.
    bool linked() const { return connection_ != nullptr; }
    bool ready() const { return connection_ && threats_db_ && threats_db_->is_open(); }
    std::size_t request_count() const { return requests_.size(); }

private:
    using request_ptr = std::shared_ptr<request_t>;

    // The client hears its connector and its connection through member
    // objects, each derived from that one delegate (see
    // agent/core/owner_update.hpp for why).
    class connector_events_t final : public qe_lumbra_connector_t::delegate_t {
    public:
        explicit connector_events_t(qe_lumbra_t& client) : client_(client) {}
        void on_lumbra_connector_connected(cf_ipc_socket_t socket) override
        {
            client_.on_lumbra_connector_connected(std::move(socket));
        }
        void on_lumbra_connector_error(std::exception_ptr error) override { client_.on_lumbra_connector_error(error); }

    private:
        qe_lumbra_t& client_;
    };

    class connection_events_t final : public qe_lumbra_connection_t::delegate_t {
    public:
        explicit connection_events_t(qe_lumbra_t& client) : client_(client) {}
        void on_lumbra_connection_error(std::exception_ptr error) override
        {
            client_.on_lumbra_connection_error(error);
        }
        void on_threats_notification(std::int64_t history_id) override { client_.on_threats_notification(history_id); }
        void on_scan_info(const lm::ScanInfo& info) override { client_.on_scan_info(info); }

    private:
        qe_lumbra_t& client_;
    };

    void on_lumbra_connector_connected(cf_ipc_socket_t socket);
    void on_lumbra_connector_error(std::exception_ptr error);
    void on_lumbra_connection_error(std::exception_ptr error);
    void on_threats_notification(std::int64_t history_id);
    void on_scan_info(const lm::ScanInfo& info);

    void do_scan(const request_ptr& request);
    void on_report(const std::weak_ptr<request_t>& request, const lm::ActionSet& actions,
                   const lm::ScanInfoReport& report);
    void process_threat(const lm::ScanInfoReport& report, const lm::ActionSet& actions,
                        const std::weak_ptr<request_t>& request);
    void on_threats_db_path(const std::string& path);
    void on_threats_db_opened(const std::string& path, const std::exception_ptr& error);
    void close_connection();
    void reset_link(zv::ErrorCode code);
    std::list<request_ptr>::iterator find(request_handle_t handle);

    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    owner_link_t& owner_;
    connector_events_t connector_events_{*this};
    connection_events_t connection_events_{*this};
    qe_lumbra_connector_t connector_;
    std::shared_ptr<qe_lumbra_connection_t> connection_;
    std::unique_ptr<qe_lumbra_threats_db_t> threats_db_;
    std::list<request_ptr> requests_;
    request_handle_t next_id_ = 1;
};

}  // namespace qe::scan
