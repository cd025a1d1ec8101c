#include "frame/log/log_factory.hpp"

#include "frame/app/error_category.hpp"
#include "frame/app/system_errors.hpp"
#include "frame/log/log_sinks.hpp"
#include "runtime/files/file_sys.hpp"

#include <boost/lexical_cast.hpp>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr char add_log_pipe_variable[] = "COM_ZARVO_ADD_LOG_PIPE";

// The writer of the additional log pipe named by the environment, or empty.
cf_log_t::callback_t additional_pipe_writer()
{
    const char* value = std::getenv(add_log_pipe_variable);
    if (!value)
        return {};
    int fd = 0;
    if (!boost::conversion::try_lexical_convert(value, fd)) {
        cf_log(cf_log_t::Error, "Log Factory: Wrong environment variable COM_ZARVO_ADD_LOG_PIPE");
        return {};
    }
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    cf_log(cf_log_t::Debug, [&] { return "Log Factory: Additional log - " + std::to_string(fd); });
    // Called under the log mutex, so lines never interleave.
    return [fd](std::string line) {
        line += '\n';
        log_write_all(fd, line.data(), line.size());
    };
}

// Opens the log file for appending; only regular files, never through a
// symbolic link, and never blocked by a FIFO at the path. A failure reports
// the errno of the creating attempt.
int open_log_file(const std::string& path)
{
    const int flags = O_WRONLY | O_APPEND;
    bool not_regular = false;
    int fd = runtime::file::open_regular(path.c_str(), flags | O_CREAT, 0600, not_regular);
    if (fd < 0 && !not_regular) {
        int first = errno;
        fd = runtime::file::open_regular(path.c_str(), flags, 0, not_regular);
        if (fd < 0 && !not_regular)
            throw_filesystem_error("Cannot create log", path, errno_code(first));
    }
    if (not_regular)
        throw_filesystem_error("Cannot create log", path, zv::make_error_code(zv::EC_NOT_A_REGULAR_FILE));
    return fd;
}

}  // namespace

int syslog_facility_code(int facility)
{
    switch (facility) {
    case zv::Log::USER: return LOG_USER;
    case zv::Log::MAIL: return LOG_MAIL;
    default:
        if (facility >= zv::Log::LOCAL0 && facility <= zv::Log::LOCAL7)
            return LOG_LOCAL0 + ((facility - zv::Log::LOCAL0) << 3);
        return LOG_DAEMON;
    }
}

std::shared_ptr<cf_log_t> create_log(const zv::Log& settings, cf_log_t::callback_t message_callback,
                                     cf_log_t::callback_t origin_callback)
{
    // Settings without a type are a configuration that names no log (its
    // default is syslog): the log stays where it is, if it is anywhere yet.
    if (!settings.has_type() && cf_log_has_sink())
        return {};
    bool factory_filled = false;
    if (!message_callback) {
        message_callback = additional_pipe_writer();
        factory_filled = static_cast<bool>(message_callback);
    }
    if (!origin_callback)
        origin_callback = message_callback;

    switch (settings.type()) {
    case zv::Log::SYSLOG:
        return std::make_shared<cf_syslog_log_t>(settings.has_ident() ? settings.ident().c_str() : nullptr,
                                                 syslog_facility_code(settings.facility()),
                                                 std::move(message_callback), std::move(origin_callback));
    case zv::Log::FILE:
        return std::make_shared<cf_file_log_t>(open_log_file(settings.path()), true, std::move(message_callback),
                                               std::move(origin_callback));
    case zv::Log::STDERR:
        // Nothing is copied to the additional pipe when the log is on standard error.
        if (factory_filled)
            message_callback = nullptr;
        if (settings.show_timestamp())
            return std::make_shared<cf_file_log_t>(2, false, std::move(message_callback), nullptr);
        return std::make_shared<cf_console_log_t>(std::move(message_callback), nullptr);
    default:
        return {};
    }
}

std::shared_ptr<cf_log_t> create_console_log() { return std::make_shared<cf_console_log_t>(nullptr, nullptr); }
