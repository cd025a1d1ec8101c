#pragma once
// The scheduler's links as tests and fuzzers fake them: a recording owner
// with an in-memory cache, a scanner whose scans end when the caller says,
// and a queue that keeps the job results. No gtest: fuzzers include it too.

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/utils.hpp"
#include "agent/scheduler/scheduler_links.hpp"
#include "frame/app/error_category.hpp"

struct job_result_t {
    bool success;
    std::string name, id, text;
    bool operator==(const job_result_t&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const job_result_t& r)
{
    return out << "{" << r.success << ", " << r.name << ", " << r.id << ", " << r.text << "}";
}

class recording_queue_t : public scheduler_queue_link_t {
public:
    void add_jobx_cmd(const job_executed_report_t& r) override { results.push_back({r.success, r.name, r.id, r.text}); }
    std::vector<job_result_t> results;
};

// Scans end when the test says so; an exclusive scan while another runs is
// refused with EC_NOT_READY, as the scanner does.
class fake_scanner_t : public scheduler_scanner_link_t {
public:
    scan_task_handle_t scan(const qeskan_params_t& params, scan_done_t on_done) override;
    void cancel_scantask(scan_task_handle_t task) override { cancelled.push_back(task); }

    // Ends a running scan with `ec`.
    void finish(scan_task_handle_t task, const boost::system::error_code& ec = {})
    {
        auto done = std::move(running.at(task).second);
        running.erase(task);
        done(ec);
    }

    std::map<scan_task_handle_t, std::pair<qeskan_params_t, scan_done_t>> running;
    std::vector<scan_task_handle_t> cancelled;
    scan_task_handle_t next = 100;
};

class memory_cache_t : public scheduler_cache_link_t {
public:
    std::optional<scheduler_record_t> scheduler() override { return field; }
    void write_scheduler(const scheduler_record_t* record) override
    {
        ++writes;
        if (fail_writes)
            throw boost::system::system_error(EIO, boost::system::system_category(), "write");
        field = record ? std::optional<scheduler_record_t>(*record) : std::nullopt;
    }
    bool deprecated_exists(const std::string& name) override { return files.count(name) != 0; }
    void deprecated_read(const std::string& name, const std::function<void(const void*, unsigned)>& callback) override
    {
        const std::string& content = files.at(name);
        callback(content.data(), static_cast<unsigned>(content.size()));
    }
    void deprecated_remove(const std::string& name) override
    {
        if (fail_removes && files.count(name))
            throw boost::system::system_error(EACCES, boost::system::system_category(), "remove");
        removed.push_back(name);
        files.erase(name);
    }

    std::optional<scheduler_record_t> field;
    std::map<std::string, std::string> files;
    std::vector<std::string> removed;
    int writes = 0;
    bool fail_writes = false;
    bool fail_removes = false;
};

class fake_owner_t : public scheduler_owner_link_t {
public:
    boost::asio::io_context& get_io_context() override { return io; }
    scheduler_queue_link_t& get_msg_queue() override { return queue; }
    scheduler_scanner_link_t& get_scanner() override { return scanner; }
    scheduler_cache_link_t& get_cache_manager() override { return cache; }
    // Settings "exclusive" ask for an exclusive scan, "bad..." do not parse.
    qeskan_params_t convert_scan_settings(const std::string& settings) override
    {
        if (settings.rfind("bad", 0) == 0)
            throw std::runtime_error("unable to parse scan settings: " + settings);
        qeskan_params_t params;
        params.request.add_included_path(settings);
        params.exclusive = settings == "exclusive";
        return params;
    }
    int async_system(boost::asio::io_context& context, exit_handler_t handler, const std::string& command) override
    {
        commands.push_back(command);
        if (starter)
            return starter(context, std::move(handler), command);
        return qe::utils::async_system(context, std::move(handler), command);
    }

    boost::asio::io_context io;
    recording_queue_t queue;
    fake_scanner_t scanner;
    memory_cache_t cache;
    std::vector<std::string> commands;
    // Replaces qe::utils::async_system when set.
    std::function<int(boost::asio::io_context&, exit_handler_t, const std::string&)> starter;
};

// A starter for fake_owner_t that starts nothing: every command fails as one
// that could not be started, for runs that must never reach a shell.
inline int refuse_commands(boost::asio::io_context&, scheduler_owner_link_t::exit_handler_t, const std::string&)
{
    throw boost::system::system_error(ENOSYS, boost::system::system_category(), "not started");
}

inline scan_task_handle_t fake_scanner_t::scan(const qeskan_params_t& params, scan_done_t on_done)
{
    if (params.exclusive && !running.empty())
        throw boost::system::system_error(zv::make_error_code(zv::EC_NOT_READY), "exclusive scan refused");
    running[next] = {params, std::move(on_done)};
    return next++;
}
