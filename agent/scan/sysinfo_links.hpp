#pragma once
// What the system-report collector uses of the rest of the agent, with the
// owner's member names: the connector's SYSINFORC senders and its two request
// signals, the service owner's io_context and the `cache_dir` setting. The
// service owner implements them (owner_sysinfo_t, agent/core/owner_sysinfo.hpp);
// tests implement them with recording fakes.
//
// Every call happens on the io thread.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <string>

namespace qe::scan::sysinfo {

class server_link_t {
public:
    virtual void send_sysinfo_start(const std::string& name) = 0;
    virtual void send_sysinfo_stop(const std::string& name) = 0;
    virtual void send_sysinfo_ok(const std::string& name, const std::string& sha256) = 0;
    virtual void send_sysinfo_fail(const std::string& name, const std::string& text) = 0;
    virtual void send_sysinfo_progress(const std::string& name, int percent) = 0;
    // Bind to `sysinfo_start_requested` and `sysinfo_stop_requested`.
    virtual void connect_sysinfo_start_requested(std::function<void()> handler) = 0;
    virtual void connect_sysinfo_stop_requested(std::function<void()> handler) = 0;

protected:
    ~server_link_t() = default;
};

class owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    virtual server_link_t& get_server_connection() = 0;
    // The `cache_dir` field of the effective settings.
    virtual std::string cache_dir() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::scan::sysinfo
