#pragma once
// The service owner as the cache manager and the certificate manager reach
// it, for their tests and for other folders' tests that run a real cache
// manager: settings the test fills in, an io_context, and the connector's and
// the daemon link's requests written down. No gtest.

#include "agent/cache/cache_links.hpp"
#include "schemas/qeagent_config.pb.h"

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

struct fake_cache_owner_t : qe::cache::owner_link_t {
    struct server_t final : qe::cache::server_link_t {
        void send_get_config(unsigned component) override { get_configs.push_back(component); }
        void send_sign_certificate(const runtime::security::gost_cert_req_t& request) override
        {
            std::string pem;
            request.to_pem(pem);
            requests.push_back(pem);
        }

        std::vector<unsigned> get_configs;
        std::vector<std::string> requests;  // PEM
    };
    struct daemon_t final : qe::cache::daemon_link_t {
        void send_reload_request() override { ++reloads; }

        int reloads = 0;
    };

    boost::asio::io_context& get_io_context() override { return io; }
    const zv::QEAgentConfig& settings() override { return config; }
    qe::cache::server_link_t& get_server_connection() override { return server; }
    qe::cache::daemon_link_t& get_configd_tie() override { return daemon; }

    boost::asio::io_context io;
    zv::QEAgentConfig config;
    server_t server;
    daemon_t daemon;
};
