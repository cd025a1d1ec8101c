#pragma once
// The service owner as the scheduler sees it: the command queue's JOBEXECUTED,
// the real scanner, the State's `scheduler` field and the deprecated files,
// the server's scan settings converted, and shell commands started by
// qe::utils::async_system; each call forwarded to qe_inventory_t's member or
// to the scheduler's conversion (agent/scheduler/scan_params.hpp,
// scheduler_record.hpp). Holds only the owner, so it is built before the
// scheduler and outlives it. io thread only.

#include "agent/scheduler/scheduler_links.hpp"

class qe_inventory_t;

// Each further interface is implemented by an object of its own, derived from
// that interface alone (see owner_update.hpp for why).
class owner_scheduler_t final : public scheduler_owner_link_t {
public:
    explicit owner_scheduler_t(qe_inventory_t& owner) : owner_(owner), queue_(owner), scanner_(owner), cache_(owner) {}
    owner_scheduler_t(const owner_scheduler_t&) = delete;
    owner_scheduler_t& operator=(const owner_scheduler_t&) = delete;

    boost::asio::io_context& get_io_context() override;
    scheduler_queue_link_t& get_msg_queue() override { return queue_; }
    scheduler_scanner_link_t& get_scanner() override { return scanner_; }
    scheduler_cache_link_t& get_cache_manager() override { return cache_; }
    qeskan_params_t convert_scan_settings(const std::string& settings) override;
    int async_system(boost::asio::io_context& io, exit_handler_t handler, const std::string& command) override;

private:
    class queue_t final : public scheduler_queue_link_t {
    public:
        explicit queue_t(qe_inventory_t& owner) : owner_(owner) {}

        void add_jobx_cmd(const job_executed_report_t& report) override;

    private:
        qe_inventory_t& owner_;
    };

    class scanner_t final : public scheduler_scanner_link_t {
    public:
        explicit scanner_t(qe_inventory_t& owner) : owner_(owner) {}

        scan_task_handle_t scan(const qeskan_params_t& params, scan_done_t on_done) override;
        void cancel_scantask(scan_task_handle_t task) override;

    private:
        qe_inventory_t& owner_;
    };

    class cache_t final : public scheduler_cache_link_t {
    public:
        explicit cache_t(qe_inventory_t& owner) : owner_(owner) {}

        std::optional<scheduler_record_t> scheduler() override;
        void write_scheduler(const scheduler_record_t* record) override;
        bool deprecated_exists(const std::string& name) override;
        void deprecated_read(const std::string& name,
                             const std::function<void(const void* data, unsigned size)>& callback) override;
        void deprecated_remove(const std::string& name) override;

    private:
        qe_inventory_t& owner_;
    };

    qe_inventory_t& owner_;
    queue_t queue_;
    scanner_t scanner_;
    cache_t cache_;
};
