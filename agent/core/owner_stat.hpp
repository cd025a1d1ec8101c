#pragma once
// The statistics manager's links over the service owner, and the manager's
// subscriptions. Each link object holds only a reference to the owner and
// asks it for the service at every call, so the adapter may be built before
// the services it reaches.
//
// io thread only.

#include "agent/scan/stat_links.hpp"
#include "schemas/lumbra_client_ipc.pb.h"
#include "schemas/support/threat_record.hpp"

#include <boost/signals2/signal.hpp>

#include <string>

class qe_inventory_t;

class owner_stat_t final : public qe::stat::owner_link_t {
public:
    explicit owner_stat_t(qe_inventory_t& owner) : owner_(owner), server_(owner), queue_(owner), codes_(owner) {}

    // The connector's connected and connection-lost signals and the
    // configuration daemon's application information, statistics, incidents
    // and threats, in this order.
    void connect_signals();
    // The scanning-service client's threats and scan information, and the
    // mesh manager's mesh signal.
    void connect_lumbra_threats(boost::signals2::signal<void(const qe_threat_t&)>& signal);
    void connect_lumbra_scan_info(boost::signals2::signal<void(const lm::ScanInfo&)>& signal);
    void connect_use_mesh(boost::signals2::signal<void(bool)>& signal);

    boost::asio::io_context& get_io_context() override;
    qe::stat::server_link_t& get_server_connection() override { return server_; }
    qe::stat::queue_link_t& get_msg_queue() override { return queue_; }
    bool base_code(zv::Application app, unsigned& code) override;
    const qe::stat::component_codes_link_t& installed_codes() override { return codes_; }
    void set_installed(const std::vector<uint8_t>& codes) override;
    std::string get_stat_interval() override;
    bool is_mesh_slave() override;

private:
    // The connector's immediate reports.
    class server_t final : public qe::stat::server_link_t {
    public:
        explicit server_t(qe_inventory_t& owner) : owner_(owner) {}

        void send_installed(const std::string& text) override;
        void send_modules(const std::string& text) override;
        void send_virus_bases(const std::string& text) override;
        void send_base_status(const std::string& text) override;
        void send_agent_status(const std::string& text) override;
        void send_c_start(uint32_t pid, zv::Application app, const std::string& user,
                          const std::string& extra) override;
        void send_c_end(uint64_t pid) override;

    private:
        qe_inventory_t& owner_;
    };

    // The command queue's reports.
    class queue_t final : public qe::stat::queue_link_t {
    public:
        explicit queue_t(qe_inventory_t& owner) : owner_(owner) {}

        void add_begin_cmd(const begin_report_t& report) override;
        void add_end_cmd(const end_report_t& report) override;
        void add_statistics_cmd(const statistics_report_t& report) override;
        void add_virus_cmd(const virus_report_t& report) override;

    private:
        qe_inventory_t& owner_;
    };

    // The server traits' current component codes.
    class codes_t final : public qe::stat::component_codes_link_t {
    public:
        explicit codes_t(qe_inventory_t& owner) : owner_(owner) {}

        bool get_component_code(zv::Application app, unsigned& code) const override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    server_t server_;
    queue_t queue_;
    codes_t codes_;
};
