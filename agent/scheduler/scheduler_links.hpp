#pragma once
// What the scheduler takes from the rest of the agent. The service owner
// implements scheduler_owner_link_t over its own services (owner_scheduler_t
// of agent/core/owner_scheduler.hpp) and hands it to scheduler_t::create;
// tests give fakes. Every call comes on the io thread.
//
//   here                                       the agent's service
//   scheduler_owner_link_t::get_io_context     qe_inventory_t::get_io_context
//   scheduler_owner_link_t::get_msg_queue      qe_inventory_t::get_msg_queue (msg_queue_t::add_jobx_cmd)
//   scheduler_owner_link_t::get_scanner        qe_inventory_t::get_scanner (qe_scanner_t::scan, cancel_scantask)
//   scheduler_owner_link_t::get_cache_manager  qe_inventory_t::get_cache_manager: field `scheduler` of the
//                                              store's State (scheduler_record.hpp), and the
//                                              deprecated-file reader
//   scheduler_owner_link_t::convert_scan_settings  qeskan_params_of (scan_params.hpp) over
//                                              qe_convert_scan_request_from_qe (exclusive = interactive)
//   scheduler_owner_link_t::async_system       qe::utils::async_system
//
// Only the authenticated server session may reach scheduler_t::set_schedule
// and scheduler_t::execute_instant_job (SCHEDULE and EXECUTEJOB run shell
// commands): the owner wires them to the connector's server-client signals
// and to nothing a local client can send.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/base/queued_reports.hpp"
#include "schemas/lumbra_client_ipc.pb.h"

// The outgoing command queue: a job result, which the server receives as
// JOBEXECUTED.
class scheduler_queue_link_t {
public:
    virtual void add_jobx_cmd(const job_executed_report_t& report) = 0;

protected:
    ~scheduler_queue_link_t() = default;
};

// Parameters of one enterprise scan task, as the conversion of the server's
// scan settings gives them.
struct qeskan_params_t {
    lm::ScanRequest request;
    lm::ActionSet actions;
    bool exclusive = false;
};

// Names one scan task of the scanner (the scanner maps it to its own list).
using scan_task_handle_t = uint64_t;
using scan_done_t = std::function<void(const boost::system::error_code&)>;

class scheduler_scanner_link_t {
public:
    // Starts a scan task; on_done comes on the io thread when it ends. An
    // exclusive scan while another scan task runs is refused by raising
    // boost::system::system_error with EC_NOT_READY (the scanner reports the
    // refusal to the server itself).
    virtual scan_task_handle_t scan(const qeskan_params_t& params, scan_done_t on_done) = 0;
    // Interrupts a running task or drops a pending one.
    virtual void cancel_scantask(scan_task_handle_t task) = 0;

protected:
    ~scheduler_scanner_link_t() = default;
};

// Field `scheduler` of the cache's State, byte fields as stored. Every field
// is optional here so that a damaged record can be told from a good one.
struct scheduler_record_t {
    std::optional<uint32_t> version;
    std::optional<std::string> start, periodic, once_executed, relative;
};

class scheduler_cache_link_t {
public:
    // The State's field, nothing when the State has none.
    virtual std::optional<scheduler_record_t> scheduler() = 0;
    // Replaces the field (null: clears it) and writes the whole State.
    virtual void write_scheduler(const scheduler_record_t* record) = 0;

    // The deprecated cache files of older installations, by file name.
    virtual bool deprecated_exists(const std::string& name) = 0;
    // Calls `callback` once with the verified plain bytes; throws on failure.
    virtual void deprecated_read(const std::string& name,
                                 const std::function<void(const void* data, unsigned size)>& callback) = 0;
    // Removes the file when it exists.
    virtual void deprecated_remove(const std::string& name) = 0;

protected:
    ~scheduler_cache_link_t() = default;
};

class scheduler_owner_link_t {
public:
    using exit_handler_t = std::function<void(const boost::system::error_code&, const int& exit_code)>;

    virtual boost::asio::io_context& get_io_context() = 0;
    virtual scheduler_queue_link_t& get_msg_queue() = 0;
    virtual scheduler_scanner_link_t& get_scanner() = 0;
    virtual scheduler_cache_link_t& get_cache_manager() = 0;
    // Raises std::runtime_error (or derived) for settings it cannot read.
    virtual qeskan_params_t convert_scan_settings(const std::string& settings) = 0;
    // Starts "/bin/sh -c command" as a child and returns its pid; `handler`
    // gets (error, exit code) on the io thread when it exits, or (failure,
    // -1) when the child could not start. May raise
    // boost::system::system_error when nothing could be started.
    virtual int async_system(boost::asio::io_context& io, exit_handler_t handler, const std::string& command) = 0;

protected:
    ~scheduler_owner_link_t() = default;
};
