#pragma once
// The agent's end of one connected socket to the scanning service: requests
// paired with replies by serial, scans filed under the task ids the service
// assigns, their progress, reports and ends routed to per-scan callbacks, the
// threats subscription and threat operations.
//
// Made by `create` and owned by the scanning-service client through a shared
// pointer; io thread only, no lock. Callbacks run synchronously from inside the
// handling of a received message and may call back into the connection. A
// failure closes the socket and tells the delegate once; afterwards no callback
// of an outstanding request is ever called.

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "schemas/lumbra_client_ipc.pb.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

// How often the service is asked to report a scan's progress, and so how often
// a scan's statistics go to the server.
inline constexpr std::uint32_t lumbra_progress_interval_ms = 3000;

class qe_lumbra_connection_t : public cf_ipc_link_t, public std::enable_shared_from_this<qe_lumbra_connection_t> {
public:
    class delegate_t {
    public:
        // The connection failed; called once.
        virtual void on_lumbra_connection_error(std::exception_ptr error) = 0;
        // The service recorded a threat event.
        virtual void on_threats_notification(std::int64_t history_id) = 0;
        // One scan-info record, of any scan of the service, before the scan's own callbacks.
        virtual void on_scan_info(const lm::ScanInfo& info) = 0;

    protected:
        ~delegate_t() = default;
    };

    using progress_callback_t = std::function<void(const lm::ScanProgress&)>;
    using report_callback_t = std::function<void(const lm::ScanInfoReport&)>;
    using done_callback_t = std::function<void(std::exception_ptr)>;
    using threat_op_callback_t = std::function<void(std::exception_ptr, zv::ThreatOp)>;
    using threats_callback_t = std::function<void(const std::string& dbpath, long long history_id)>;

    // Where a task is filed: the key of the table that holds it. Every copy of
    // a handle follows the task from the pending table to the task table; once
    // the task has ended the handle designates nothing and is ignored.
    struct task_ref_t {
        enum state_t { pending, started, ended };
        state_t state = pending;
        unsigned key = 0;  // the serial while pending, then the task id
    };
    using task_handle_t = std::shared_ptr<task_ref_t>;

    struct task_t {
        lm::ScanRequest request;
        progress_callback_t on_progress;
        report_callback_t on_report;
        done_callback_t on_done;
        bool interrupt_requested = false;
        bool started = false;
        task_handle_t handle;
    };

    // Takes the connected socket, starts reading and subscribes to scan
    // information (before the caller can set debug_ipc, so never logged).
    static std::shared_ptr<qe_lumbra_connection_t> create(cf_ipc_socket_t&& socket, delegate_t* delegate);
    qe_lumbra_connection_t(delegate_t* delegate);
    ~qe_lumbra_connection_t() override;

    // A message too large for the link throws and leaves the task filed.
    task_handle_t start_scan(lm::ScanRequest request, progress_callback_t on_progress, report_callback_t on_report,
                             done_callback_t on_done);
    // Sends the interruption once the service has named the task, and only
    // once; a pending task is interrupted when its id arrives.
    void interrupt_scan(const task_handle_t& handle);
    void send_interrupt_request(std::uint32_t task_id);
    // Replaces a subscription still waiting for its answer (dropped uncalled).
    void subscribe_to_threats(threats_callback_t callback);
    void request_threat_op(std::int64_t threat_id, zv::ThreatOp op, threat_op_callback_t callback);
    void send_message(const lm::ClientMessage& message);

    bool debug_ipc = false;

    // For tests: requests waiting for their answer.
    std::size_t pending_count() const { return pending_.size(); }
    std::size_t task_count() const { return tasks_.size(); }

protected:
    void on_message(google::protobuf::io::ZeroCopyInputStream& input) override;
    void on_error(const boost::system::error_code& error) override;
    std::shared_ptr<cf_ipc_link_t> shared_self() override;

private:
    // Hands a parsed message to its handler; a fault in it fails the link.
    void handle(const lm::ServerMessage& message);
    void dispatch(const lm::ServerMessage& message);
    void on_start_scan_response(const lm::ServerMessage& message);
    void on_interrupt_scan_response(const lm::ServerMessage& message);
    void on_scan_info_notification(const lm::ServerMessage& message);
    void on_scan_info_entry(const lm::ScanInfo& info);
    // Calls the `slot` callback of task `task_id`, when it has one, without a
    // copy: it is taken out for the call and put back if the task is still
    // there. False when the task has gone or has none.
    template <typename Callback, typename Value>
    bool call_task(unsigned task_id, Callback task_t::*slot, const Value& value);
    void on_threats_subscribed(const lm::ServerMessage& message);
    void on_threats_op_response(const lm::ServerMessage& message);
    void fail(std::exception_ptr error);

    delegate_t* delegate_;
    // Every frame is parsed into this one message, so that the storage of its
    // fields serves again; a frame above the link's usual buffer capacity
    // leaves a fresh one behind.
    lm::ServerMessage received_;
    std::uint32_t serial_ = 0;
    std::map<unsigned, task_t> pending_;
    std::map<unsigned, task_t> tasks_;
    std::map<unsigned, threat_op_callback_t> threat_ops_;
    threats_callback_t threats_callback_;
    bool failed_ = false;
};

// The text of every connection log line's start: "[Lumbra connection] ".
const std::string& lumbra_log_prefix();
