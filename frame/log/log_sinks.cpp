#include "frame/log/log_sinks.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

namespace {

// The syslog sink whose openlog is in force.
std::atomic<const cf_syslog_log_t*> syslog_owner{nullptr};

constexpr char out_of_memory_line[] = "Error: Not enough memory\n";

void out_of_memory_to_stderr()
{
    log_write_all(2, out_of_memory_line, sizeof out_of_memory_line - 1);
}

std::string origin_text(const std::string& origin, int number, const std::string& text)
{
    return origin + "-" + std::to_string(number) + ": " + text;
}

}  // namespace

cf_syslog_log_t::cf_syslog_log_t(const char* ident_, int facility_, callback_t message, callback_t origin)
    : cf_log_t(std::move(message), std::move(origin)), facility(facility_), ident(ident_ ? ident_ : "")
{
}

cf_syslog_log_t::~cf_syslog_log_t()
{
    const cf_syslog_log_t* self = this;
    if (syslog_owner.compare_exchange_strong(self, nullptr))
        closelog();
}

void cf_syslog_log_t::open()
{
    // glibc keeps the previous ident when openlog gets none; closing first
    // makes an empty ident stand for the program name.
    closelog();
    openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, facility);
    syslog_owner = this;
}

void cf_syslog_log_t::write(level_t level, const std::string& text)
{
    int priority = static_cast<unsigned>(level) <= Error ? LOG_DEBUG - level : LOG_ERR;
    syslog(priority, "%s", text.c_str());
}

void cf_syslog_log_t::write(const std::string& origin, int number, const std::string& text)
{
    syslog(LOG_ERR, "%s", origin_text(origin, number, text).c_str());
}

void cf_syslog_log_t::out_of_memory()
{
    syslog(LOG_ERR, "%s", "Error: Not enough memory");
}

cf_console_log_t::cf_console_log_t(callback_t message, callback_t origin)
    : cf_log_t(std::move(message), std::move(origin))
{
}

void cf_console_log_t::open() {}

void cf_console_log_t::write(level_t level, const std::string& text)
{
    std::string line = log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    log_write_line_locked(2, line);
}

void cf_console_log_t::write(const std::string& origin, int number, const std::string& text)
{
    log_write_line_locked(2, origin_text(origin, number, text) + "\n");
}

void cf_console_log_t::out_of_memory() { out_of_memory_to_stderr(); }

cf_file_log_t::cf_file_log_t(int fd_, bool owns, callback_t message, callback_t origin)
    : cf_log_t(std::move(message), std::move(origin)), fd(fd_), owns_fd(owns), pid(static_cast<int>(getpid()))
{
}

cf_file_log_t::~cf_file_log_t()
{
    if (owns_fd && fd >= 0)
        ::close(fd);
}

void cf_file_log_t::open() {}

void cf_file_log_t::write(level_t level, const std::string& text)
{
    std::string line = log_timestamp();
    line += " [";
    line += std::to_string(pid);
    line += "] ";
    line += log_level_name(level);
    line += ": ";
    line += text;
    line += '\n';
    log_write_line_locked(fd, line);
}

void cf_file_log_t::write(const std::string& origin, int number, const std::string& text)
{
    log_write_line_locked(fd, log_timestamp() + " [" + origin + "-" + std::to_string(number) + "] " + text + "\n");
}

void cf_file_log_t::out_of_memory() { out_of_memory_to_stderr(); }

std::string log_timestamp()
{
    // The date-time library's default ptime form in the classic locale,
    // composed directly: a stream with its facets per line costs more than
    // the write itself.
    static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    int n = std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                          months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return std::string(text, static_cast<size_t>(n));
}
