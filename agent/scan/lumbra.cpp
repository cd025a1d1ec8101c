#include "agent/scan/lumbra.hpp"

#include "agent/scan/threat_actions.hpp"
#include "frame/app/error_mapping.hpp"
#include "frame/log/agent_log.hpp"

#include <boost/asio/post.hpp>

namespace qe::scan {

std::shared_ptr<qe_lumbra_t> qe_lumbra_t::create(owner_link_t& owner) { return std::make_shared<qe_lumbra_t>(owner); }

qe_lumbra_t::qe_lumbra_t(owner_link_t& owner)
    : owner_(owner), connector_(owner.get_io_context(), owner.get_configd_tie(), &connector_events_)
{
}

qe_lumbra_t::~qe_lumbra_t()
{
    requests_.clear();
    threats_db_.reset();
    // The connection may outlive us in its pending operations: once closed it
    // calls nothing.
    close_connection();
    *destroyed_ = true;
}

qe_lumbra_t::request_handle_t qe_lumbra_t::scan(delegate_t* delegate, const lm::ScanRequest& request,
                                                bool report_clean, bool report_errors, bool report_threats,
                                                const lm::ActionSet& actions, bool progress)
{
    auto entry = std::make_shared<request_t>();
    entry->delegate = delegate;
    entry->request = request;
    entry->report_clean = report_clean;
    entry->report_errors = report_errors;
    entry->report_threats = report_threats;
    entry->actions = actions;
    entry->progress = progress;
    entry->id = next_id_++;
    requests_.push_back(entry);
    if (ready())
        do_scan(entry);
    else if (!connection_)
        connector_.get_lumbra_now();
    // Linked: the request starts when the threats database opens; asking for
    // another connection now would replace the one being set up.
    return entry->id;
}

std::list<qe_lumbra_t::request_ptr>::iterator qe_lumbra_t::find(request_handle_t handle)
{
    return std::find_if(requests_.begin(), requests_.end(), [handle](const request_ptr& r) { return r->id == handle; });
}

void qe_lumbra_t::cancel_request(request_handle_t handle)
{
    auto found = find(handle);
    if (found == requests_.end())
        return;
    auto request = *found;
    if (connection_ && request->task) {
        connection_->interrupt_scan(request->task);
        return;
    }
    requests_.erase(found);
    std::weak_ptr<bool> destroyed = destroyed_;
    boost::asio::post(owner_.get_io_context(), [destroyed, delegate = request->delegate] {
        if (auto flag = destroyed.lock(); flag && !*flag)
            delegate->on_scan_finished(zv::make_error_code(zv::EC_CANCELED));
    });
}

void qe_lumbra_t::reconfigure(bool first_pass)
{
    if (connection_)
        connection_->debug_ipc = owner_.debug_ipc();
    else if (!first_pass)
        connector_.connect();
}

void qe_lumbra_t::do_scan(const request_ptr& request)
{
    std::weak_ptr<request_t> weak = request;
    qe_lumbra_connection_t::progress_callback_t on_progress;
    if (request->progress)
        on_progress = [weak](const lm::ScanProgress& progress) {
            if (auto r = weak.lock())
                r->delegate->on_scan_progress(progress);
        };
    auto on_report = [this, weak, actions = request->actions](const lm::ScanInfoReport& report) {
        this->on_report(weak, actions, report);
    };
    auto on_done = [this, weak](std::exception_ptr error) {
        auto r = weak.lock();
        if (!r)
            return;
        if (auto found = find(r->id); found != requests_.end())
            requests_.erase(found);
        r->delegate->on_scan_finished(exception_ptr_to_error_code(error));
    };
    request->task = connection_->start_scan(request->request, std::move(on_progress), std::move(on_report),
                                            std::move(on_done));
}

void qe_lumbra_t::on_report(const std::weak_ptr<request_t>& request, const lm::ActionSet& actions,
                            const lm::ScanInfoReport& report)
{
    if (report.has_threat_id()) {
        process_threat(report, actions, request);
        return;
    }
    auto r = request.lock();
    if (!r)
        return;
    if (r->report_errors && report_has_error(report.scanreport()))
        r->delegate->on_scan_error_report(report.scanreport());
    else if (r->report_clean)
        r->delegate->on_scan_report(report.scanreport());
}

void qe_lumbra_t::process_threat(const lm::ScanInfoReport& report, const lm::ActionSet& actions,
                                 const std::weak_ptr<request_t>& request)
{
    const auto op = threat_op_for_report(report.scanreport(), actions);
    connection_->request_threat_op(
        report.threat_id(), op, [request, scanreport = report.scanreport()](std::exception_ptr error, zv::ThreatOp done) {
            if (auto r = request.lock(); r && r->report_threats)
                r->delegate->on_threat_processed(error, done, scanreport);
        });
}

void qe_lumbra_t::on_lumbra_connector_connected(cf_ipc_socket_t socket)
{
    cf_log(cf_log_t::Debug, "Connected to Lumbra");
    // A replaced connection would go on delivering reports next to the new
    // one; its reader goes with it, the new one comes with the new answer.
    close_connection();
    threats_db_.reset();
    connection_ = qe_lumbra_connection_t::create(std::move(socket), &connection_events_);
    connection_->debug_ipc = owner_.debug_ipc();
    connection_->subscribe_to_threats([this](const std::string& path, long long) { on_threats_db_path(path); });
}

void qe_lumbra_t::on_threats_db_path(const std::string& path)
{
    cf_log(cf_log_t::Debug, [&] { return "Got threats database path: " + path; });
    threats_db_.reset();
    try {
        threats_db_ = std::make_unique<qe_lumbra_threats_db_t>(
            owner_.get_io_context(), path, qe_lumbra_threats_db_t::default_busy_limit,
            [this, path](std::exception_ptr error) { on_threats_db_opened(path, error); });
    } catch (const std::exception&) {
        on_threats_db_opened(path, std::current_exception());
    }
}

void qe_lumbra_t::on_threats_db_opened(const std::string& path, const std::exception_ptr& error)
{
    if (error) {
        cf_log(cf_log_t::Error,
               [&] { return "Cannot open Lumbra threats database at " + path + ": " + exception_ptr_text(error); });
        close_connection();
        reset_link(zv::EC_IO_ERROR);
        return;
    }
    // Copied first: a start may fail the link and empty the list.
    const auto waiting = requests_;
    for (const auto& request : waiting)
        if (connection_ && !request->task)
            do_scan(request);
}

void qe_lumbra_t::on_lumbra_connector_error(std::exception_ptr error)
{
    cf_log(cf_log_t::Error, [&] { return "Cannot connect to Lumbra: " + exception_ptr_text(error); });
    connector_.connect();
}

void qe_lumbra_t::on_lumbra_connection_error(std::exception_ptr error)
{
    cf_log(cf_log_t::Error, [&] { return "Lumbra connection: " + exception_ptr_text(error); });
    reset_link(zv::EC_LINK_DISCONNECTED);
}

void qe_lumbra_t::on_threats_notification(std::int64_t history_id)
{
    // The service answers the subscription before it notifies; a notification
    // without a reader has nothing to be read from. One that comes while the
    // reader opens waits for the open.
    if (!threats_db_)
        return;
    threats_db_->get_threat_by_history_id(history_id, [this, history_id](std::exception_ptr error, qe_threat_t threat) {
        if (!error) {
            threat_signal(threat);
            return;
        }
        cf_log(cf_log_t::Error, [&] {
            return "Cannot fetch threat by history id " + std::to_string(history_id) +
                   " from Lumbra threats database: " + exception_ptr_text(error);
        });
        close_connection();
        reset_link(zv::EC_IO_ERROR);
    });
}

void qe_lumbra_t::on_scan_info(const lm::ScanInfo& info) { scan_info_signal(info); }

void qe_lumbra_t::close_connection()
{
    if (connection_ && connection_->socket())
        connection_->close();
}

void qe_lumbra_t::reset_link(zv::ErrorCode code)
{
    connection_.reset();
    threats_db_.reset();
    connector_.mark_failure();
    connector_.connect();
    auto failed = std::move(requests_);
    requests_.clear();
    const auto error = zv::make_error_code(code);
    for (const auto& request : failed)
        request->delegate->on_connection_error(error);
}

}  // namespace qe::scan
