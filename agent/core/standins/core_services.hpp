#pragma once
// Stand-ins for the core services that later work builds (local client
// acceptor, discovery reply,
// server-messages store, logon watcher): the
// interfaces the service owner and the configuration-daemon link call, with
// only the behaviour those callers rely on. None opens a file or a socket.
//
// All of them live on the io thread and are owned by the service owner.

#include "proto/c2s/rights.hpp"
#include "proto/cfg/config.hpp"
#include "schemas/message.pb.h"
#include "schemas/qeagent_client_ipc.pb.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class qe_inventory_t;

class qe_client_acceptor_t {
public:
    explicit qe_client_acceptor_t(qe_inventory_t&) {}
    void configure(bool) {}
};

class qe_discovery_t : public std::enable_shared_from_this<qe_discovery_t> {
public:
    static std::shared_ptr<qe_discovery_t> create(qe_inventory_t& owner);
    explicit qe_discovery_t(qe_inventory_t&) {}

    void configure() {}
    void set_installed(const std::vector<char>& data) { installed_ = data; }

private:
    std::vector<char> installed_;
};

// The server-messages store; the stand-in keeps what it is given.
class qe_server_messages_store_t {
public:
    explicit qe_server_messages_store_t(qe_inventory_t&) {}
    void configure(bool) {}
    void add_admin_message(const zv::Message& message) { admin_messages_.push_back(message); }
    void add_notification(const qe::Notification& note) { notifications_.push_back(note); }

    const std::vector<zv::Message>& admin_messages() const { return admin_messages_; }
    const std::vector<qe::Notification>& notifications() const { return notifications_; }

private:
    std::vector<zv::Message> admin_messages_;
    std::vector<qe::Notification> notifications_;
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
