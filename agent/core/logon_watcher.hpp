#pragma once
// Tells the management server who is logged in on the station: while the
// agent is connected it reads the utmpx database every period and has the
// connector report each user login that appeared or went away.
//
// A member of the service owner, built last; io thread only. The utmpx
// functions are called from here alone.

#include <utmpx.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/core_links.hpp"
#include "network/timers/steady.hpp"
#include "runtime/time/timestamp.hpp"

// One user login, from a USER_PROCESS entry of the utmpx database.
struct logon_record_t {
    std::string user;  // at most 32 characters
    std::int32_t pid = 0;
    std::string host;  // at most 128 characters
    std::uint32_t kind = 0;  // 2 with a host, else 0
    runtime::timestamp_t time;

    static logon_record_t from(const utmpx& entry);
    friend auto operator<=>(const logon_record_t&, const logon_record_t&) = default;
};

class qe_logon_watcher_t {
public:
    using snapshot_t = std::vector<utmpx>;
    using callback_t = std::function<void(const snapshot_t&)>;

    // Arms the first poll one period from now. The owner forwards the
    // connector's signal_connected and signal_disconnected.
    qe_logon_watcher_t(logon_watcher_owner_link_t& owner, std::chrono::microseconds period);
    ~qe_logon_watcher_t();
    qe_logon_watcher_t(const qe_logon_watcher_t&) = delete;
    qe_logon_watcher_t& operator=(const qe_logon_watcher_t&) = delete;

    void on_connected();
    void on_disconnected();
    // Reports every stored login as gone and ends the polling; first step of
    // the agent's stop.
    void stop();

    // Reads the database and hands a changed snapshot to the callback; errors
    // are logged, never thrown.
    void poll();
    void set_default_callback();
    void set_callback(callback_t callback) { callback_ = std::move(callback); }

    const std::vector<logon_record_t>& logins() const { return logins_; }
    bool running() const { return running_; }

private:
    void schedule_poll();
    void on_poll_timer(const boost::system::error_code& error);
    void update_logins(std::vector<logon_record_t> logins);

    logon_watcher_owner_link_t& owner_;
    callback_t callback_;
    network::timers::sh_steady timer_;
    std::chrono::microseconds period_;
    snapshot_t raw_;
    std::vector<logon_record_t> logins_;
    bool running_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
