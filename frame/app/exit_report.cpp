#include "frame/app/exit_report.hpp"

#include "frame/app/error_mapping.hpp"
#include "frame/log/log_factory.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <unistd.h>

void install_console_log_if_none()
{
    if (!cf_log_has_sink()) {
        cf_log_level = cf_log_t::Notice;
        cf_log_install(create_console_log());
    }
}

void report_exit_status(int code)
{
    install_console_log_if_none();
    cf_log(cf_log_t::Notice, [&] {
        return "Exit with status " + std::to_string(code) + " (" +
               zv_error_code_text(static_cast<zv::ErrorCode>(code)) + ")";
    });
    std::exit(code);
}

void terminate_handler()
{
    try {
        install_console_log_if_none();
        try {
            if (auto current = std::current_exception())
                std::rethrow_exception(current);
            throw zv::EC_UNEXPECTED_ERROR;
        } catch (const std::exception& e) {
            cf_log(cf_log_t::Error, [&] { return current_exception_text(e); });
            _exit(exception_to_exit_code(e));
        } catch (...) {
            cf_log(cf_log_t::Error, "Unexpected exception");
            _exit(zv::EC_UNEXPECTED_ERROR);
        }
    } catch (const std::bad_alloc&) {
        cf_log_out_of_memory();
        _exit(zv::EC_NO_MEMORY);
    }
}

void protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    static constexpr char large_message[] = "Reading dangerously large protocol message.";
    int agent_level = cf_log_t::Error;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO: agent_level = cf_log_t::Info; break;
    case google::protobuf::LOGLEVEL_WARNING:
        if (message.compare(0, sizeof large_message - 1, large_message) == 0)
            return;
        agent_level = cf_log_t::Warning;
        break;
    default: break;
    }
    cf_log(agent_level, message);
}
