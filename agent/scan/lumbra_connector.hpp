#pragma once
// Finds where the scanning service listens and opens the agent's socket to it:
// asks the configuration daemon for the socket path, connects a unix-domain
// stream socket there, and hands the connected socket or the failure to its
// delegate. Between attempts it waits by the retry scheduler's back-off. It
// never retries by itself: every attempt starts with `connect` or
// `get_lumbra_now`.
//
// A member of the scanning-service client, which is its delegate; io thread
// only. The connect is asynchronous (a full backlog must not stall the io
// thread); until it ends the connector stays in its asking state, so no second
// attempt overlaps it.

#include "agent/base/ipc/basic_ipc_link.hpp"
#include "agent/base/retry_scheduler.hpp"
#include "agent/scan/scan_links.hpp"

#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <string>

class qe_lumbra_connector_t : public qe::utils::retry_scheduler_t::delegate_t {
public:
    class delegate_t {
    public:
        virtual void on_lumbra_connector_connected(cf_ipc_socket_t socket) = 0;
        // A boost::system::system_error inside.
        virtual void on_lumbra_connector_error(std::exception_ptr error) = 0;

    protected:
        ~delegate_t() = default;
    };

    // The longest socket path the platform's address holds.
    static constexpr std::size_t max_path_length = 107;

    // Opens nothing and arms nothing.
    qe_lumbra_connector_t(boost::asio::io_context& io, qe::scan::daemon_link_t& daemon, delegate_t* delegate);
    // Cancels the retry timer and a connect in progress; no delegate call follows.
    ~qe_lumbra_connector_t() override;
    qe_lumbra_connector_t(const qe_lumbra_connector_t&) = delete;
    qe_lumbra_connector_t& operator=(const qe_lumbra_connector_t&) = delete;

    // Schedules an attempt after the current back-off delay, unless one is pending.
    void connect();
    // Asks the daemon now, unless a request is out; cancels the retry timer.
    void get_lumbra_now();
    // An established connection failed: note it for the back-off.
    void mark_failure();

    void on_retry() override;

    bool attempt_pending() const { return attempt_pending_; }
    bool request_in_flight() const { return request_in_flight_; }

private:
    void on_lumbra_path(const boost::system::error_code& error, const std::string& path);
    void on_connected(const boost::system::error_code& error, const std::string& path);
    void end_attempt();
    void fail(const boost::system::error_code& code, const std::string& text);

    boost::asio::io_context& io_;
    qe::utils::retry_scheduler_t retry_;
    qe::scan::daemon_link_t& daemon_;
    delegate_t* delegate_;
    bool attempt_pending_ = false;
    bool request_in_flight_ = false;
    std::shared_ptr<cf_ipc_socket_t> connecting_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
