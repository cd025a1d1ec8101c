#pragma once
// Stand-ins for the scanning, statistics and system-report services until
// their own module lands: the interfaces the core calls, subscribed where the
// real services subscribe, keeping only what they are given.
//
// All of them live on the io thread and are owned by the service owner.

#include "agent/conf/scan_request.hpp"
#include "schemas/application.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/support/threat_record.hpp"

#include <google/protobuf/repeated_field.h>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <vector>
#include <memory>
#include <string>

class qe_inventory_t;

namespace qe::stat {

// The statistics manager: counts the threats the configuration daemon
// reports and queues a report of each for the server.
class manager_t {
public:
    explicit manager_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    void connect_signals();

    std::size_t threats_seen() const { return threats_; }

private:
    qe_inventory_t& owner_;
    std::size_t threats_ = 0;
};

}  // namespace qe::stat

namespace qe::sysinfo {

// The system-report collector.
class collector_t {
public:
    explicit collector_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    void connect_signals();

private:
    [[maybe_unused]] qe_inventory_t& owner_;
};

}  // namespace qe::sysinfo

// The scanning-service client: keeps the IPC debugging switch for its link.
class qe_lumbra_t {
public:
    static std::shared_ptr<qe_lumbra_t> create(qe_inventory_t& owner);
    explicit qe_lumbra_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    bool debug_ipc() const { return debug_ipc_; }

private:
    qe_inventory_t& owner_;
    bool debug_ipc_ = false;
};

// A scan the scanner took: its request and the completion it owes.
struct qe_scan_task_t {
    qe_scan_request_t request;
    std::function<void(const boost::system::error_code&)> done;
    bool cancelled = false;
};

// The scanner; no scan runs before the real one lands: a scan is kept with
// its completion, which only a cancel (or a test) runs.
class qe_scanner_t {
public:
    static std::shared_ptr<qe_scanner_t> create(qe_inventory_t& owner);
    explicit qe_scanner_t(qe_inventory_t&) {}

    void stop() {}

    std::shared_ptr<qe_scan_task_t> scan(const qe_scan_request_t& request,
                                         std::function<void(const boost::system::error_code&)> done);
    // Marks the task cancelled and completes it with operation_aborted.
    void cancel_scantask(const std::shared_ptr<qe_scan_task_t>& task);
    const std::vector<std::shared_ptr<qe_scan_task_t>>& scans() const { return scans_; }

private:
    std::vector<std::shared_ptr<qe_scan_task_t>> scans_;
};
