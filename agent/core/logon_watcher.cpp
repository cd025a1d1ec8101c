#include "agent/core/logon_watcher.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "frame/log/agent_log.hpp"

namespace {

constexpr const char* prefix = "[QE LOGON WATCHER] ";
constexpr std::size_t user_limit = 32;
constexpr std::size_t host_limit = 128;
// Seconds since 1970 into ticks since 0001-01-01.
constexpr std::int64_t ticks_per_second = 100'000'000;
constexpr std::int64_t epoch_ticks = 6'213'559'680'000'000'000;

template <std::size_t N>
std::string field(const char (&text)[N], std::size_t limit)
{
    const std::size_t max = std::min(N, limit);
    return std::string(text, ::strnlen(text, max));
}

bool same_entries(const qe_logon_watcher_t::snapshot_t& a, const qe_logon_watcher_t::snapshot_t& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(utmpx)) == 0);
}

qe_logon_watcher_t::snapshot_t read_database()
{
    std::size_t count = 0;
    ::setutxent();
    while (::getutxent())
        ++count;
    ::setutxent();
    qe_logon_watcher_t::snapshot_t out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const utmpx* entry = ::getutxent();
        if (!entry) {
            ::endutxent();
            throw std::runtime_error("getutxent failed");
        }
        out.push_back(*entry);
    }
    ::endutxent();
    return out;
}

}  // namespace

logon_record_t logon_record_t::from(const utmpx& entry)
{
    logon_record_t r;
    r.user = field(entry.ut_user, user_limit);
    r.pid = entry.ut_pid;
    r.host = field(entry.ut_host, host_limit);
    r.kind = r.host.empty() ? 0 : 2;
    r.time = runtime::timestamp_t(std::int64_t(entry.ut_tv.tv_sec) * ticks_per_second + epoch_ticks);
    return r;
}

qe_logon_watcher_t::qe_logon_watcher_t(logon_watcher_owner_link_t& owner, std::chrono::microseconds period)
    : owner_(owner), timer_(network::timers::make_steady(owner.get_io_context().get_executor())), period_(period)
{
    set_default_callback();
    schedule_poll();
}

qe_logon_watcher_t::~qe_logon_watcher_t()
{
    *alive_ = false;
    timer_->cancel();
}

void qe_logon_watcher_t::on_connected()
{
    running_ = true;
    poll();
}

void qe_logon_watcher_t::on_disconnected() { running_ = false; }

// Polling ends too: a poll after the report would announce the logins again,
// and a pending wait would keep the io_context from running out of work.
void qe_logon_watcher_t::stop()
{
    update_logins({});
    running_ = false;
    timer_->cancel();
}

void qe_logon_watcher_t::schedule_poll()
{
    timer_->expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(period_).count() / 10);
    timer_->async_wait([this, alive = alive_](const boost::system::error_code& error) {
        if (*alive)
            on_poll_timer(error);
    });
}

void qe_logon_watcher_t::on_poll_timer(const boost::system::error_code& error)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (error) {
        cf_log(cf_log_t::Error, prefix + error.message());
        return;
    }
    if (running_)
        poll();
    schedule_poll();
}

void qe_logon_watcher_t::poll()
{
    try {
        snapshot_t snapshot = read_database();
        if (same_entries(snapshot, raw_))
            return;
        raw_ = std::move(snapshot);
        if (!callback_)
            throw std::runtime_error("no logon callback");
        callback_(raw_);
    } catch (const std::exception& e) {
        cf_log(cf_log_t::Error, prefix + std::string(e.what()));
    }
}

void qe_logon_watcher_t::set_default_callback()
{
    callback_ = [this](const snapshot_t& snapshot) {
        std::vector<logon_record_t> logins;
        for (const utmpx& entry : snapshot)
            if (entry.ut_type == USER_PROCESS)
                logins.push_back(logon_record_t::from(entry));
        std::sort(logins.begin(), logins.end());
        update_logins(std::move(logins));
    };
}

void qe_logon_watcher_t::update_logins(std::vector<logon_record_t> logins)
{
    for (const auto& r : logins)
        if (!std::binary_search(logins_.begin(), logins_.end(), r))
            owner_.send_user_logon(r.user, r.pid, r.time, r.kind, r.host, true);
    for (const auto& r : logins_)
        if (!std::binary_search(logins.begin(), logins.end(), r))
            owner_.send_user_logon(r.user, r.pid, r.time, r.kind, r.host, false);
    logins_ = std::move(logins);
}
