#pragma once
// Stand-ins for the core services that later work builds (local client
// acceptor, agent-state reporter, certificate manager, connector, command
// queue, discovery reply, server-messages store, logon watcher): the
// interfaces the service owner and the configuration-daemon link call, with
// only the behaviour those callers rely on. None opens a file or a socket.
//
// All of them live on the io thread and are owned by the service owner.

#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/qeconnection.pb.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class qe_inventory_t;

class qe_client_acceptor_t {
public:
    explicit qe_client_acceptor_t(qe_inventory_t&) {}
    void configure(bool) {}
};

// Reports the agent's state to the configuration daemon (MY_INFO_NOTIFICATION)
// once `report_delay` after the first request while no report is pending;
// later requests join the pending report.
class qe_my_info_t : public std::enable_shared_from_this<qe_my_info_t> {
public:
    static constexpr std::chrono::milliseconds report_delay{250};

    explicit qe_my_info_t(qe_inventory_t& owner);
    void schedule_report();

private:
    void on_report_timer(const boost::system::error_code& error);

    qe_inventory_t& owner_;
    boost::asio::steady_timer timer_;
    bool pending_ = false;
};

class qe_cert_manager_t {
public:
    explicit qe_cert_manager_t(qe_inventory_t&) {}
    void configure(bool) {}
};

// The server connection. Until the connector lands there is none: a connect
// order is answered with EC_NOT_IMPLEMENTED, a disconnect order is confirmed.
class qe_server_connection_t : public std::enable_shared_from_this<qe_server_connection_t> {
public:
    template <class... A>
    using signal_t = boost::signals2::signal<void(A...)>;

    static std::shared_ptr<qe_server_connection_t> create(qe_inventory_t& owner);
    explicit qe_server_connection_t(qe_inventory_t& owner) : owner_(owner) {}

    // The first pass asks the agent-state reporter for a report; a later
    // first pass (the fallback after a failure) does nothing again.
    void configure(bool first);
    void on_connect_request(const zv::QEConnection& request);
    void disconnect();
    void reconnect() {}
    // Runs `completion` from the io_context; no reconnection follows.
    void shutdown(std::function<void()> completion);
    bool is_connected() const { return false; }

    unsigned first_passes() const { return first_passes_; }

    signal_t<> signal_connected;
    signal_t<> signal_disconnected;
    signal_t<> signal_traits_changed;
    signal_t<const std::string&> signal_station_id;
    signal_t<const rights::rights_t&> signal_rights;
    signal_t<> signal_sysinfo_start;
    signal_t<> signal_sysinfo_stop;
    signal_t<> signal_group_changed;
    signal_t<unsigned, const network::proto::cfg::config_t&> signal_component_config;

private:
    qe_inventory_t& owner_;
    unsigned first_passes_ = 0;
    bool shutting_down_ = false;
};

class msg_queue_t : public boost::enable_shared_from_this<msg_queue_t> {
public:
    static boost::shared_ptr<msg_queue_t> create(qe_inventory_t& owner);
    explicit msg_queue_t(qe_inventory_t&) {}

    void configure(bool) {}
    void connect_signals() {}
    void stop() {}
};

class qe_discovery_t : public std::enable_shared_from_this<qe_discovery_t> {
public:
    static std::shared_ptr<qe_discovery_t> create(qe_inventory_t& owner);
    explicit qe_discovery_t(qe_inventory_t&) {}

    void configure() {}
};

class qe_server_messages_store_t {
public:
    explicit qe_server_messages_store_t(qe_inventory_t&) {}
    void configure(bool) {}
};

// Polls the logged-in users every period; the first poll is armed by the
// constructor. The stand-in has no login list: a poll only arms the next one.
class qe_logon_watcher_t {
public:
    qe_logon_watcher_t(qe_inventory_t& owner, std::chrono::microseconds period);
    ~qe_logon_watcher_t();

    // Ends the polling.
    void stop();

private:
    void arm();

    boost::asio::steady_timer timer_;
    std::chrono::microseconds period_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
