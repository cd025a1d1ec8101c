#pragma once
// A scheduler owner for the fuzz targets: results and scans are dropped, the
// cache field lives in memory, nothing is started.

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <stdexcept>

#include "agent/scheduler/scheduler_links.hpp"

class fuzz_scheduler_owner_t : public scheduler_owner_link_t, scheduler_queue_link_t, scheduler_scanner_link_t, scheduler_cache_link_t {
public:
    boost::asio::io_context& get_io_context() override { return io; }
    scheduler_queue_link_t& get_msg_queue() override { return *this; }
    scheduler_scanner_link_t& get_scanner() override { return *this; }
    scheduler_cache_link_t& get_cache_manager() override { return *this; }
    qeskan_params_t convert_scan_settings(const std::string&) override { return {}; }
    int async_system(boost::asio::io_context&, exit_handler_t, const std::string&) override
    {
        throw boost::system::system_error(ENOSYS, boost::system::system_category(), "not started");
    }

    void add_jobx_cmd(const job_executed_report_t&) override {}
    scan_task_handle_t scan(const qeskan_params_t&, scan_done_t) override { return 0; }
    void cancel_scantask(scan_task_handle_t) override {}

    std::optional<scheduler_record_t> scheduler() override { return field; }
    void write_scheduler(const scheduler_record_t* record) override
    {
        field = record ? std::optional<scheduler_record_t>(*record) : std::nullopt;
    }
    bool deprecated_exists(const std::string&) override { return false; }
    void deprecated_read(const std::string&, const std::function<void(const void*, unsigned)>&) override
    {
        throw std::runtime_error("no deprecated files");
    }
    void deprecated_remove(const std::string&) override {}

    boost::asio::io_context io;
    std::optional<scheduler_record_t> field;
};
