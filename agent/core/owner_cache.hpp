#pragma once
// The service owner as the cache manager and the certificate manager see
// it: its io_context and effective settings, the connector's GETCONFIG and
// SIGNCERT, the daemon link's reload request; each call forwarded to
// qe_inventory_t's member. Holds only the owner, so it is built before both
// managers and outlives them. io thread only.

#include "agent/cache/cache_links.hpp"

class qe_inventory_t;

// Each further interface is implemented by an object of its own, derived from
// that interface alone (see owner_update.hpp for why).
class owner_cache_t final : public qe::cache::owner_link_t {
public:
    explicit owner_cache_t(qe_inventory_t& owner) : owner_(owner), server_(owner), daemon_(owner) {}
    owner_cache_t(const owner_cache_t&) = delete;
    owner_cache_t& operator=(const owner_cache_t&) = delete;

    boost::asio::io_context& get_io_context() override;
    const zv::QEAgentConfig& settings() override;
    qe::cache::server_link_t& get_server_connection() override { return server_; }
    qe::cache::daemon_link_t& get_configd_tie() override { return daemon_; }

private:
    class server_t final : public qe::cache::server_link_t {
    public:
        explicit server_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_get_config(unsigned component) override;
        void send_sign_certificate(const runtime::security::gost_cert_req_t& request) override;

    private:
        qe_inventory_t& owner_;
    };

    class daemon_t final : public qe::cache::daemon_link_t {
    public:
        explicit daemon_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_reload_request() override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    server_t server_;
    daemon_t daemon_;
};
