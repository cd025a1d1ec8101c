#include "agent/scan/scanner.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/agent_log.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/clocks.hpp"
#include "runtime/unicode/utf8.hpp"
#include "schemas/support/enum_lex.hpp"

#include <boost/asio/post.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace qe::scan {

namespace {

constexpr std::int64_t ns_per_second = 1000000000;

void count_tree(const zv::ScanReport& report, qe_scanner_t::scan_stat_t& stat)
{
    ++stat.objects;
    if (report.has_error())
        ++stat.errors;
    for (const auto& virus : report.virus())
        if (virus.type() >= zv::KV_KNOWN_VIRUS && virus.type() <= zv::KV_HACKTOOL)
            ++stat.viruses[virus.type() - zv::KV_KNOWN_VIRUS];
    for (const auto& item : report.item())
        count_tree(item, stat);
}

std::string new_scan_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

}  // namespace

void qe_scanner_t::scan_stat_t::update(const lm::ScanProgress& progress, std::int64_t now)
{
    const std::uint64_t elapsed = now > start ? static_cast<std::uint64_t>((now - start) / ns_per_second) : 0;
    files_scanned = progress.files_scanned();
    if (files_scanned == 0) {
        estimated_seconds = 2 * elapsed;
    } else {
        const std::uint64_t ratio = progress.files_to_scan() / files_scanned;
        estimated_bytes = ratio * bytes;
        estimated_seconds = elapsed * ratio;
    }
    if (progress.has_scanning_now())
        current_object = progress.scanning_now();
}

void qe_scanner_t::scan_stat_t::add_report(const zv::ScanReport& report)
{
    if (report.has_size())
        bytes += report.size();
    count_tree(report, *this);
}

void qe_scanner_t::scan_stat_t::add_threat_answer(const std::exception_ptr& error, zv::ThreatOp op,
                                                  const zv::ScanReport& report)
{
    if (error) {
        ++errors;
        return;
    }
    switch (op) {
    case zv::THREAT_OP_CURE:
        ++cured;
        break;
    case zv::THREAT_OP_DELETE:
        ++deleted;
        break;
    case zv::THREAT_OP_QUARANTINE:
        ++quarantined;
        break;
    case zv::THREAT_OP_IGNORE:
        ++ignored;
        break;
    default:
        break;
    }
    add_report(report);
}

std::string qe_scanner_t::scan_figures_t::to_string() const
{
    std::string text = "1";
    auto add = [&text](std::uint64_t value) { text += ' ' + std::to_string(value); };
    for (auto value : {files_scanned, objects, bytes, reserved, estimated_bytes, estimated_seconds})
        add(value);
    for (auto value : viruses)
        add(value);
    for (auto value : {cured, deleted, quarantined, ignored, errors})
        add(value);
    std::string name = current_object;
    unicode::local::escape_invalid_utf8(name);
    text += ' ';
    runtime::quote(name.data(), name.size(), text);
    return text;
}

// One running scan: the delegate of its request at the scanning-service client.
class qe_scanner_t::scantask_t : public qe_lumbra_t::delegate_t {
public:
    scantask_t(qe_scanner_t& scanner, scantask_handle_t id, completion_t completion)
        : completion_(std::move(completion)), scanner_(scanner), id_(id)
    {
    }

    void on_connection_error(const boost::system::error_code& error) override
    {
        cf_log(cf_log_t::Error, [&] {
            return "[Qeskan] Error occurred on connection to " + zv::enum_lex(zv::APP_LUMBRA) + ": " + error.message();
        });
        scanner_.end_task(id_, error);  // destroys this task
    }
    void on_scan_finished(const boost::system::error_code& error) override
    {
        scanner_.end_task(id_, error);  // destroys this task
    }
    void on_scan_progress(const lm::ScanProgress& progress) override
    {
        // The record follows every progress. The server hears of it at most
        // once per half progress interval, whatever the service sends: the
        // service's own interval, a little early or late, passes. A progress
        // held back waits for the next one or for the end, so the last one
        // always goes out.
        if (auto* stat = own_stat()) {
            const std::int64_t now = runtime::uptime_ns();
            stat->update(progress, now);
            if (stat->sent_at >= 0 && now - stat->sent_at < std::int64_t(lumbra_progress_interval_ms) * 1000000 / 2) {
                stat->held = static_cast<const scan_figures_t&>(*stat);
                return;
            }
            stat->held.reset();
            stat->sent_at = now;
            scanner_.owner_.get_server_connection().send_iscan_stat(stat->id, stat->to_string());
        }
    }
    void on_scan_report(const zv::ScanReport& report) override
    {
        if (auto* stat = own_stat())
            stat->add_report(report);
    }
    void on_scan_error_report(const zv::ScanReport& report) override { on_scan_report(report); }
    void on_threat_processed(std::exception_ptr error, zv::ThreatOp op, const zv::ScanReport& report) override
    {
        if (auto* stat = own_stat())
            stat->add_threat_answer(error, op, report);
    }

    qe_lumbra_t::request_handle_t request = 0;
    completion_t completion_;

private:
    // Only the interactive task asks for progress and reports; the record is its.
    scan_stat_t* own_stat() { return scanner_.stat_ && scanner_.stat_task_ == id_ ? &*scanner_.stat_ : nullptr; }

    qe_scanner_t& scanner_;
    scantask_handle_t id_;
};

std::shared_ptr<qe_scanner_t> qe_scanner_t::create(owner_link_t& owner)
{
    return std::make_shared<qe_scanner_t>(owner);
}

qe_scanner_t::qe_scanner_t(owner_link_t& owner) : owner_(owner) {}

qe_scanner_t::~qe_scanner_t() = default;

qe_scanner_t::scantask_handle_t qe_scanner_t::scan(const qe_scan_request_t& request, completion_t completion)
{
    const scantask_handle_t id = next_id_++;
    if (request.interactive) {
        const std::string scan_id = new_scan_id();
        if (stat_ || !tasks_.empty()) {
            owner_.get_server_connection().send_iscan_state("FAILED", scan_id, "busy");
            throw cf_system_error_t(zv::make_error_code(zv::EC_NOT_READY), "");
        }
        stat_ = scan_stat_t{};  // assigned: clang does not see the nested type as default-constructible here
        stat_->start = runtime::uptime_ns();
        stat_->id = scan_id;
        stat_task_ = id;
        owner_.get_server_connection().send_iscan_state("STARTED", scan_id, "");
    }
    auto& task = tasks_[id] = std::make_unique<scantask_t>(*this, id, std::move(completion));
    task->request = owner_.get_lumbra().scan(task.get(), request.request, request.report_clean, request.report_errors,
                                             request.report_threats, request.actions, request.interactive);
    if (tasks_.size() == 1)
        owner_.get_configd_tie().send_qeskan_notification();
    return id;
}

void qe_scanner_t::cancel_scantask(scantask_handle_t handle)
{
    auto found = tasks_.find(handle);
    if (found != tasks_.end())
        owner_.get_lumbra().cancel_request(found->second->request);
}

void qe_scanner_t::end_task(scantask_handle_t id, const boost::system::error_code& error)
{
    auto found = tasks_.find(id);
    if (found == tasks_.end())
        return;
    auto task = std::move(found->second);
    tasks_.erase(found);
    if (stat_ && stat_task_ == id) {
        auto& server = owner_.get_server_connection();
        if (stat_->held)
            server.send_iscan_stat(stat_->id, stat_->held->to_string());
        server.send_iscan_stat(stat_->id, stat_->to_string());
        if (error)
            server.send_iscan_state("FAILED", stat_->id, error.message());
        else
            server.send_iscan_state("DONE", stat_->id, "");
        stat_.reset();
    }
    if (task->completion_)
        boost::asio::post(owner_.get_io_context(), [completion = task->completion_, error] { completion(error); });
    if (tasks_.empty())
        owner_.get_configd_tie().send_qeskan_result(error);
    // `task` goes last: this may run inside one of its own callbacks.
}

}  // namespace qe::scan
