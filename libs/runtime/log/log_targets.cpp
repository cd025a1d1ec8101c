// The descriptor, system-log and callback targets.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "runtime/errors/errno_text.hpp"
#include "runtime/system/retry_eintr.hpp"
#include "runtime/text/hex.hpp"
#include "runtime/text/numbers.hpp"
#include "runtime/log/logger.hpp"

using exceptions_namespace::BUG_exception;
using exceptions_namespace::logger_create_exception;

namespace runtime::logging {

namespace {

constexpr uint32_t max_reported_failures = 5;

struct code_name_t {
    const char* name;
    int code;
};

// The facility names the product documents, in their documented order. The
// platform lacks console, ntp and security; they keep their BSD codes.
constexpr code_name_t facility_table[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"console", 14 << 3},   {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},     {"lpr", LOG_LPR},
    {"mail", LOG_MAIL},     {"mark", LOG_NFACILITIES << 3}, {"news", LOG_NEWS}, {"ntp", 12 << 3},
    {"security", 13 << 3},  {"syslog", LOG_SYSLOG},     {"user", LOG_USER},     {"uucp", LOG_UUCP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},     {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

constexpr code_name_t priority_table[] = {
    {"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG},  {"emerg", LOG_EMERG},
    {"err", LOG_ERR},     {"error", LOG_ERR},     {"info", LOG_INFO},    {"none", 0x10},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
};

int lookup(const code_name_t* table, size_t count, const lstr_t& name)
{
    for (size_t i = 0; i < count; ++i)
        if (lstr_t(table[i].name).iequals(name))
            return table[i].code;
    return -1;
}

std::string facility_names()
{
    std::string out;
    for (const auto& entry : facility_table) {
        if (!out.empty())
            out += ", ";
        out += entry.name;
    }
    return out;
}

template <typename Target, typename... Args>
logger* make_and_add(Args&&... args)
{
    return add(std::make_shared<Target>(std::forward<Args>(args)...));
}

}  // namespace

logger::logger(const char* specification, bool stderr_target)
    : impl::control(specification), writes_stderr(stderr_target), last(std::string("\0\4\5\6", 4))
{
}

void logger::message(param&)
{
    pure_virtual_called("virtual void runtime::logging::logger::message(runtime::logging::logger::param&)");
}

std::string logger::name() { pure_virtual_called("virtual std::string runtime::logging::logger::name()"); }

void logger::post_failure(const std::string& text, unsigned kind)
{
    uint32_t seen = failures_.load(std::memory_order_relaxed);
    while (seen < max_reported_failures) {
        if (failures_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
            post_error(text, kind);
            return;
        }
    }
}

namespace impl {

int syslog_priority(const lstr_t& tag)
{
    const lstr_t* fixed[] = {&data::lstr_INFO, &data::lstr_NOTICE, &data::lstr_WARNING, &data::lstr_FAULT,
                             &data::lstr_CRIT};
    const int priorities[] = {LOG_INFO, LOG_NOTICE, LOG_WARNING, LOG_ERR, LOG_EMERG};
    for (size_t i = 0; i < std::size(fixed); ++i)
        if (tag.view() == fixed[i]->view())
            return priorities[i];
    const int named = lookup(priority_table, std::size(priority_table), tag);
    return named >= 0 ? named : LOG_DEBUG;
}

int syslog_facility(const lstr_t& name) { return lookup(facility_table, std::size(facility_table), name); }

// ---- descriptor ----

fd::fd(const char* specification, int descriptor, bool time, bool header)
    : logger(specification, descriptor == 2), fd_(descriptor)
{
    with_time = time;
    with_header = header;
    const int flags = retry_eintr([&] { return ::fcntl(fd_, F_GETFL); });
    if (flags >= 0 && (flags & O_NONBLOCK))
        retry_eintr([&] { return ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK); });
}

std::string fd::name()
{
    if (fd_ == 2)
        return "stderr://";
    if (fd_ == 1)
        return "stdout://";
    return "handle://" + std::to_string(fd_);
}

// Writes the first `used` bytes of the buffer; a descriptor that is not
// writable yet is waited for.
bool fd::write_out(size_t& used)
{
    size_t done = 0;
    while (done < used) {
        const ssize_t n = retry_eintr([&] { return ::write(fd_, buffer_ + done, used - done); });
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {fd_, POLLOUT, 0};
            const int rc = retry_eintr([&] { return ::poll(&p, 1, -1); });
            if (rc > 0 && (p.revents & POLLOUT))
                continue;
            errno = EAGAIN;
        }
        if (n == 0)
            errno = EIO;
        return false;
    }
    used = 0;
    return true;
}

ssize_t fd::write_record(param& record)
{
    if (fd_ < 0) {
        post_failure(errno_text(EBADF), 0);
        return -1;
    }
    syncers::mutex::guard_t guard(write_lock_);
    const std::string& line = record.format(with_time, with_header);
    size_t used = 0;
    bool ok = true;
    auto put = [&](const char* bytes, size_t count) {
        while (ok && count) {
            const size_t room = sizeof buffer_ - used;
            const size_t n = count < room ? count : room;
            std::memcpy(buffer_ + used, bytes, n);
            used += n;
            bytes += n;
            count -= n;
            if (used == sizeof buffer_)
                ok = write_out(used);
        }
    };
    put(line.data(), line.size());
    put("\n", 1);
    if (ok && used)
        ok = write_out(used);
    if (!ok) {
        const int error = errno;
        guard.release();
        post_failure(errno_text(error), 0);
        return -1;
    }
    return static_cast<ssize_t>(line.size() + 1);
}

void fd::message(param& record)
{
    if (failures() >= max_reported_failures)
        return;
    write_record(record);
}

// ---- system log ----

syslog::syslog(const char* specification, const char* facility) : logger(specification, false)
{
    const lstr_t name(facility);
    facility_ = syslog_facility(name);
    if (facility_ < 0)
        logger_create_exception::raise("invalid syslog facility \"%.*s\", available one of \"%s\"",
                                       static_cast<int>(name.len), name.ptr ? name.ptr : "",
                                       facility_names().c_str());
    ::openlog("zrvcsd", LOG_PID | LOG_CONS, facility_);
}

syslog::~syslog() { ::closelog(); }

std::string syslog::name() { return "syslog://" + std::to_string(facility_); }

void syslog::message(param& record)
{
    const std::string& line = record.format(with_time, with_header);
    ::syslog(syslog_priority(record.tag) | facility_, "%s", line.c_str());
}

// ---- callback ----

callback::callback(const char* specification, callback_fn fn) : logger(specification, false), callback_(std::move(fn))
{
    if (!callback_)
        BUG_exception::raise("assertion failed: %s", "!!callback_");
}

std::string callback::name()
{
    // Addresses print in full width.
    return "callback://" + hex_text(static_cast<const void*>(this));
}

void callback::message(param& record)
{
    callback_(record.key, lstr_t(record.subsystem), record.tag, record.text, lstr_t(record.thread), record.time,
              record.thread_id, record.number);
}

}  // namespace impl

logger* add_handle(const char* specification, int fd, bool with_time, bool with_header)
{
    return make_and_add<impl::fd>(specification, fd, with_time, with_header);
}

logger* add_syslog(const char* specification, const char* facility)
{
    return make_and_add<impl::syslog>(specification, facility);
}

logger* add_callback(const char* specification, impl::callback_fn fn)
{
    return make_and_add<impl::callback>(specification, std::move(fn));
}

}  // namespace runtime::logging
