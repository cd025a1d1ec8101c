#pragma once
// Shared pieces of the scheduler tests: the agent log caught at Debug, a
// time zone for one test, expected times from date(1), and a recording owner
// with an in-memory cache, a fake scanner and a result queue.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/utils.hpp"
#include "agent/scheduler/scheduler_links.hpp"
#include "frame/app/error_category.hpp"
#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/timestamp.hpp"
#include "shell_output.hpp"

using lines_t = std::vector<std::string>;

// Every agent log line from construction on, at every level.
class agent_log_capture {
public:
    explicit agent_log_capture(int level = cf_log_t::Debug) : threshold_(cf_log_level.exchange(level))
    {
        cf_log_install(sink_);
        // What was queued before the first sink is not this test's.
        sink_->lines.clear();
    }
    ~agent_log_capture() { cf_log_level = threshold_; }
    agent_log_capture(const agent_log_capture&) = delete;
    agent_log_capture& operator=(const agent_log_capture&) = delete;

    const lines_t& lines() const { return sink_->lines; }
    lines_t take() { return std::exchange(sink_->lines, {}); }
    // The lines that contain `part`.
    lines_t containing(const std::string& part) const
    {
        lines_t out;
        for (const auto& line : sink_->lines)
            if (line.find(part) != std::string::npos)
                out.push_back(line);
        return out;
    }

private:
    std::shared_ptr<recording_sink_t> sink_ = std::make_shared<recording_sink_t>();
    int threshold_;
};

// TZ for the life of the object.
class tz_scope {
public:
    explicit tz_scope(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
        runtime::localtime_t::reset_bias_cache();
    }
    ~tz_scope()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        runtime::localtime_t::reset_bias_cache();
    }

private:
    std::optional<std::string> previous_;
};

inline boost::posix_time::ptime at(const std::string& text) { return boost::posix_time::time_from_string(text); }

// date(1) as the oracle: `when` (any date -d text) shown in zone `zone` as
// "YYYY-MM-DD hh:mm:ss".
inline boost::posix_time::ptime date_in(const std::string& zone, const std::string& when)
{
    const std::string out =
        shell_output("TZ='" + zone + "' date -d '" + when + "' '+%Y-%m-%d %H:%M:%S' 2>/dev/null");
    EXPECT_FALSE(out.empty()) << zone << " " << when;
    return out.empty() ? boost::posix_time::ptime() : at(out.substr(0, out.find('\n')));
}

// Seconds since 1970 of a date(1) text, also from date(1).
inline int64_t epoch_of(const std::string& when)
{
    const std::string out = shell_output("date -d '" + when + "' +%s 2>/dev/null");
    EXPECT_FALSE(out.empty()) << when;
    return out.empty() ? 0 : std::stoll(out);
}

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
    void deprecated_read(const std::string& name,
                         const std::function<void(const void*, unsigned)>& callback) override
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

inline scan_task_handle_t fake_scanner_t::scan(const qeskan_params_t& params, scan_done_t on_done)
{
    if (params.exclusive && !running.empty())
        throw boost::system::system_error(zv::make_error_code(zv::EC_NOT_READY), "exclusive scan refused");
    running[next] = {params, std::move(on_done)};
    return next++;
}

// Builds a schedule text record by record; text values are %-quoted.
class schedule_text_t {
public:
    schedule_text_t& number(const std::string& id, const std::string& section, const std::string& key, uint32_t n)
    {
        return add(section + " " + key + " " + id + " 1 %Z " + std::to_string(n));
    }
    schedule_text_t& text(const std::string& id, const std::string& section, const std::string& key,
                          const std::string& value)
    {
        std::string quoted;
        if (value.empty())
            quoted = "%Z";
        else
            runtime::quote(value.data(), value.size(), quoted);
        return add(section + " " + key + " " + id + " 0 " + quoted + " 0");
    }
    schedule_text_t& flag(const std::string& id, const std::string& section, const std::string& key, bool value)
    {
        return add(section + " " + key + " " + id + " 2 %Z " + (value ? "1" : "0"));
    }
    // An item of a log task with its State and time class.
    schedule_text_t& log_item(const std::string& id, uint32_t state, const std::string& time_class,
                              const std::string& message = "backup done")
    {
        number(id, "Job", "State", state);
        text(id, "Action", "Class", "log_job_t").text(id, "Action", "Name", "job " + id);
        text(id, "Action", "Log", message);
        return text(id, "Time", "Class", time_class);
    }
    schedule_text_t& add(const std::string& record)
    {
        records_.push_back(record);
        return *this;
    }
    const std::vector<std::string>& records() const { return records_; }
    std::string str() const
    {
        std::string out = std::to_string(records_.size());
        for (const auto& r : records_)
            out += " " + r;
        return out;
    }

private:
    std::vector<std::string> records_;
};
