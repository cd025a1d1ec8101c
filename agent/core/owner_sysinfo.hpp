#pragma once
// The system-report collector's links over the service owner: each call goes
// to the owner's accessor of the service it names, at every call, so the
// adapter may be built before the services it reaches. io thread only.

#include "agent/scan/sysinfo_links.hpp"

#include <string>

class qe_inventory_t;

class owner_sysinfo_t final : public qe::scan::sysinfo::owner_link_t {
public:
    explicit owner_sysinfo_t(qe_inventory_t& owner) : owner_(owner), server_(owner) {}

    boost::asio::io_context& get_io_context() override;
    qe::scan::sysinfo::server_link_t& get_server_connection() override { return server_; }
    std::string cache_dir() override;

private:
    // The connector's SYSINFORC senders and its two request signals.
    class server_t final : public qe::scan::sysinfo::server_link_t {
    public:
        explicit server_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_sysinfo_start(const std::string& name) override;
        void send_sysinfo_stop(const std::string& name) override;
        void send_sysinfo_ok(const std::string& name, const std::string& sha256) override;
        void send_sysinfo_fail(const std::string& name, const std::string& text) override;
        void send_sysinfo_progress(const std::string& name, int percent) override;
        void connect_sysinfo_start_requested(std::function<void()> handler) override;
        void connect_sysinfo_stop_requested(std::function<void()> handler) override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    server_t server_;
};
