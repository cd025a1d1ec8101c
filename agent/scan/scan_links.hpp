#pragma once
// What the scanning services use of the rest of the agent, as narrow
// interfaces with the owner's member names: the configuration-daemon link's
// scanning senders, the connector's scan-state commands to the server, and the
// service owner's accessors. The service owner implements them over its
// services (owner_scan_t, agent/core/owner_scan.hpp); tests implement them with recording fakes.
//
// Every call happens on the io thread.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace qe::scan {

class qe_lumbra_t;

// The configuration daemon's side.
class daemon_link_t {
public:
    using lumbra_callback_t = std::function<void(const boost::system::error_code&, const std::string&)>;

    // GET_LUMBRA_REQUEST; the answer goes to `callback`, which a later request
    // replaces uncalled.
    virtual void send_get_lumbra_request(lumbra_callback_t callback) = 0;
    // QESKAN_NOTIFICATION without and with a result.
    virtual void send_qeskan_notification() = 0;
    virtual void send_qeskan_result(const boost::system::error_code& error) = 0;

protected:
    ~daemon_link_t() = default;
};

// The management server's side: ISCANSTATE and ISCANSTAT.
class server_link_t {
public:
    virtual void send_iscan_state(const std::string& state, const std::string& id, const std::string& message) = 0;
    virtual void send_iscan_stat(const std::string& id, const std::string& statistics) = 0;

protected:
    ~server_link_t() = default;
};

// The service owner, as the scanning services reach it.
class owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    virtual daemon_link_t& get_configd_tie() = 0;
    virtual server_link_t& get_server_connection() = 0;
    // The `debug_ipc` switch of the effective settings.
    virtual bool debug_ipc() = 0;
    virtual qe_lumbra_t& get_lumbra() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::scan
