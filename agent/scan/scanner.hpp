#pragma once
// Runs the scans the management server orders and the scheduler starts: one
// scan task per scan, submitted to the scanning-service client. The server
// hears the state and running statistics of interactive scans (ISCANSTATE,
// ISCANSTAT); the configuration daemon hears when scanning begins and the
// result when the last running scan ends. At most one interactive scan runs,
// and only while nothing else runs.
//
// Made once by the service owner; io thread only. Tasks are named by ids:
// cancelling an id that has ended does nothing. Completions are always posted.

#include "agent/scan/lumbra.hpp"
#include "agent/scan/scan_links.hpp"

#include <boost/system/error_code.hpp>

#include "agent/conf/scan_request.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qe::scan {

// One scan order, converted from the server's or the scheduler's settings.
using qe_scan_request_t = ::qe_scan_request_t;

class qe_scanner_t {
public:
    using completion_t = std::function<void(const boost::system::error_code&)>;
    using scantask_handle_t = std::uint64_t;

    // The figures of ISCANSTAT at one moment of a scan.
    struct scan_figures_t {
        std::uint64_t files_scanned = 0;
        std::uint64_t objects = 0;
        std::uint64_t bytes = 0;
        std::uint64_t reserved = 0;
        std::uint64_t estimated_bytes = 0;
        std::uint64_t estimated_seconds = 0;
        std::uint64_t viruses[8] = {};  // by zv::VirusType, KV_KNOWN_VIRUS first
        std::uint64_t cured = 0, deleted = 0, quarantined = 0, ignored = 0;
        std::uint64_t errors = 0;
        std::string current_object;

        // The 21 blank-separated tokens of ISCANSTAT.
        std::string to_string() const;
    };

    // The running statistics of an interactive scan.
    struct scan_stat_t : scan_figures_t {
        std::int64_t start = 0;  // uptime in nanoseconds
        std::string id;
        // Uptime in nanoseconds of the last ISCANSTAT while running, or -1.
        std::int64_t sent_at = -1;
        // The figures of a progress not sent yet, sent at the end: formatted
        // only then, since most are replaced by the next progress.
        std::optional<scan_figures_t> held;

        // `now` is an uptime in nanoseconds.
        void update(const lm::ScanProgress& progress, std::int64_t now);
        void add_report(const zv::ScanReport& report);
        void add_threat_answer(const std::exception_ptr& error, zv::ThreatOp op, const zv::ScanReport& report);
    };

    static std::shared_ptr<qe_scanner_t> create(owner_link_t& owner);
    explicit qe_scanner_t(owner_link_t& owner);
    ~qe_scanner_t();
    qe_scanner_t(const qe_scanner_t&) = delete;
    qe_scanner_t& operator=(const qe_scanner_t&) = delete;

    // Throws boost::system::system_error (EC_NOT_READY) when it refuses an
    // interactive scan; the completion is then never called. Otherwise a
    // non-empty completion is called once, posted, with the task's end.
    scantask_handle_t scan(const qe_scan_request_t& request, completion_t completion);
    void cancel_scantask(scantask_handle_t handle);
    // Running scans are neither interrupted nor reported.
    void stop() {}

    std::size_t task_count() const { return tasks_.size(); }

private:
    class scantask_t;

    void end_task(scantask_handle_t id, const boost::system::error_code& error);

    owner_link_t& owner_;
    std::map<scantask_handle_t, std::unique_ptr<scantask_t>> tasks_;
    std::optional<scan_stat_t> stat_;
    scantask_handle_t stat_task_ = 0;
    scantask_handle_t next_id_ = 1;
};

}  // namespace qe::scan
