#pragma once
// The three outputs of the agent log: syslog, standard error, and a file or
// descriptor with a timestamp and the process id on every line.

#include "frame/log/agent_log.hpp"

#include <string>

// syslog(3) under the given ident (the program name when empty) and facility.
class cf_syslog_log_t : public cf_log_t {
public:
    cf_syslog_log_t(const char* ident, int facility, callback_t message_callback, callback_t origin_callback);
    // Closes the system log only while this sink is the one that opened it,
    // so a replaced sink never closes the log of its successor.
    ~cf_syslog_log_t() override;

    void open() override;
    void write(level_t level, const std::string& text) override;
    void write(const std::string& origin, int number, const std::string& text) override;
    void out_of_memory() override;

    const int facility;
    const std::string ident;
};

// "<Level>: <text>" lines on descriptor 2.
class cf_console_log_t : public cf_log_t {
public:
    cf_console_log_t(callback_t message_callback, callback_t origin_callback);

    void open() override;
    void write(level_t level, const std::string& text) override;
    void write(const std::string& origin, int number, const std::string& text) override;
    void out_of_memory() override;
};

// "<timestamp> [<pid>] <Level>: <text>" lines on `fd`, closed on destruction
// when owned.
class cf_file_log_t : public cf_log_t {
public:
    cf_file_log_t(int fd, bool owns_fd, callback_t message_callback, callback_t origin_callback);
    ~cf_file_log_t() override;

    void open() override;
    void write(level_t level, const std::string& text) override;
    void write(const std::string& origin, int number, const std::string& text) override;
    void out_of_memory() override;

    const int fd;
    const bool owns_fd;
    const int pid;
};

// Local time to the second in the date-time library's default form,
// "2026-Dec-15 09:10:28", with English month names whatever the locale.
std::string log_timestamp();
