#pragma once
// Shared pieces of the scheduler tests: the agent log caught at Debug, a
// time zone for one test, expected times from date(1), the recording owner
// of scheduler_fakes.hpp, and schedule texts built record by record.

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

#include "frame/log/agent_log.hpp"
#include "frame/tests/recording_sink.hpp"
#include "runtime/text/quote.hpp"
#include "runtime/time/timestamp.hpp"
#include "scheduler_fakes.hpp"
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
