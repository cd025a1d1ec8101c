#pragma once
// Recording stand-ins for what the scanning services reach outside the scan
// folder: the daemon link (answers the socket-path request with what the test
// says), the server's scan-state commands and the owner's accessors.

#include "agent/scan/scan_links.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <vector>

struct fake_daemon_link_t : qe::scan::daemon_link_t {
    explicit fake_daemon_link_t(boost::asio::io_context& io) : io_(io) {}

    // Answered from the io_context with `answer_path`, or kept when unset.
    void send_get_lumbra_request(lumbra_callback_t callback) override
    {
        ++lumbra_requests;
        if (!answer_path) {
            waiting = std::move(callback);
            return;
        }
        boost::asio::post(io_, [callback = std::move(callback), path = *answer_path, error = answer_error] {
            callback(error, error ? std::string() : path);
        });
    }
    // Calls the kept callback once.
    void answer(const boost::system::error_code& error, const std::string& path)
    {
        auto callback = std::move(waiting);
        waiting = nullptr;
        callback(error, path);
    }
    void send_qeskan_notification() override { notifications.push_back("started"); }
    void send_qeskan_result(const boost::system::error_code& error) override
    {
        notifications.push_back("result " + std::to_string(error.value()));
    }

    int lumbra_requests = 0;
    std::optional<std::string> answer_path;
    boost::system::error_code answer_error;
    lumbra_callback_t waiting;
    std::vector<std::string> notifications;

private:
    boost::asio::io_context& io_;
};

struct fake_server_link_t : qe::scan::server_link_t {
    void send_iscan_state(const std::string& state, const std::string& id, const std::string& message) override
    {
        commands.push_back({"ISCANSTATE", state, id, message});
    }
    void send_iscan_stat(const std::string& id, const std::string& statistics) override
    {
        commands.push_back({"ISCANSTAT", id, statistics, ""});
    }
    struct command_t {
        std::string name, a, b, c;
    };
    std::vector<command_t> commands;
};

struct fake_owner_t : qe::scan::owner_link_t {
    explicit fake_owner_t(boost::asio::io_context& io) : io_(io), daemon(io) {}

    boost::asio::io_context& get_io_context() override { return io_; }
    qe::scan::daemon_link_t& get_configd_tie() override { return daemon; }
    qe::scan::server_link_t& get_server_connection() override { return server; }
    bool debug_ipc() override { return debug; }
    qe::scan::qe_lumbra_t& get_lumbra() override { return *lumbra; }

    boost::asio::io_context& io_;
    fake_daemon_link_t daemon;
    fake_server_link_t server;
    bool debug = false;
    qe::scan::qe_lumbra_t* lumbra = nullptr;
};
