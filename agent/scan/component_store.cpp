#include "agent/scan/component_store.hpp"

#include "agent/base/utils.hpp"
#include "runtime/system/random.hpp"
#include "runtime/time/time_units.hpp"
#include "runtime/time/timestamp.hpp"
#include "schemas/generic_appinfo.pb.h"
#include "schemas/lotus_appinfo.pb.h"

#include <algorithm>

namespace qe::stat {

namespace {

constexpr int session_app = 206;
constexpr int talvid_app = 52;
constexpr uint32_t app_terminated = 107;

uint64_t unix_now()
{
    return uint64_t(runtime::timestamp_t::now().to_time_t());
}

bool less(const component_store_t::entry_t& entry, zv::Application app, int32_t pid)
{
    return int32_t(entry.app) != int32_t(app) ? int32_t(entry.app) < int32_t(app) : entry.pid < pid;
}

}  // namespace

std::string new_run_id()
{
    // Every bit from the crypto library's generator: ids of all stations and
    // starts come from one space, not from a few billion seeded streams.
    unsigned char bytes[16];
    runtime::random::fill(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string component_user(const zv::AppInfo& info, const zv::SessionFork* fork)
{
    if (!info.HasExtension(zv::generic_info))
        return {};
    std::string user = qe::utils::get_user_name(uid_t(info.GetExtension(zv::generic_info).uid()));
    if (fork && fork->has_security_context())
        user += ":" + fork->security_context();
    return user;
}

component_store_t::component_store_t(callback_t* callback, boost::asio::io_context& io, int64_t interval_ticks)
    : callback_(callback), timer_(io, "Stat component store timer", [this] { on_timer(); }), interval_(interval_ticks)
{
}


std::vector<component_store_t::entry_t>::iterator component_store_t::find(zv::Application app, int32_t pid)
{
    auto at = std::lower_bound(running_.begin(), running_.end(), std::make_pair(app, pid),
                               [](const entry_t& e, const std::pair<zv::Application, int32_t>& key) {
                                   return less(e, key.first, key.second);
                               });
    return at != running_.end() && at->app == app && at->pid == pid ? at : running_.end();
}

void component_store_t::on_app_info(const zv::AppInfo& info)
{
    update(info, nullptr);
    if (int(info.app()) != session_app)
        return;
    std::vector<uint32_t> forks;
    if (info.HasExtension(zv::session_info))
        for (const auto& fork : info.GetExtension(zv::session_info).fork()) {
            forks.push_back(fork.pid());
            for (const auto& entry : fork.appinfo())
                update(entry, &fork);
        }
    std::vector<entry_t> gone;
    std::vector<entry_t> kept;
    for (auto& entry : running_) {
        const bool vanished =
            entry.fork_pid != 0 && std::find(forks.begin(), forks.end(), entry.fork_pid) == forks.end();
        (vanished ? gone : kept).push_back(std::move(entry));
    }
    running_ = std::move(kept);
    for (auto& entry : gone) {
        entry.stop_time = info.has_exit_time() ? info.exit_time() : unix_now();
        entry.exit_code = info.has_exit_code() ? uint32_t(info.exit_code()) : app_terminated;
        add_stopped(std::move(entry));
    }
}

void component_store_t::update(const zv::AppInfo& info, const zv::SessionFork* fork)
{
    if (int(info.app()) == talvid_app)
        return;
    auto at = find(info.app(), info.pid());
    if (info.has_exit_time() && info.has_exit_code()) {
        if (at == running_.end())
            return;
        entry_t entry = *at;
        entry.stop_time = info.exit_time();
        entry.exit_code = uint32_t(info.exit_code());
        running_.erase(at);
        add_stopped(std::move(entry));
        return;
    }
    if (at == running_.end()) {
        entry_t entry;
        entry.app = info.app();
        entry.pid = info.pid();
        entry.fork_pid = fork ? fork->pid() : 0;
        entry.run_id = new_run_id();
        entry.user = component_user(info, fork);
        at = running_.insert(std::lower_bound(running_.begin(), running_.end(), entry,
                                              [](const entry_t& a, const entry_t& b) { return less(a, b.app, b.pid); }),
                             std::move(entry));
        if (!suspended_) {
            announce(*at);
            if (engine_known_)
                begin(*at);
        }
        // The callbacks may not touch the store; `at` is still valid.
    }
    if (info.HasExtension(zv::generic_info))
        at->user = component_user(info, fork);
    if (info.HasExtension(zv::lotus_info))
        at->user = info.GetExtension(zv::lotus_info).admin_url();
}

void component_store_t::add_stopped(entry_t entry)
{
    const bool first = stopped_.empty();
    stopped_.push_back(std::move(entry));
    if (first && !suspended_)
        timer_.arm(interval_);
}


void component_store_t::on_timer()
{
    // Stops wait through a disconnection: the server must hear every end.
    if (stopped_.empty() || suspended_)
        return;
    const uint64_t limit = stopped_.front().stop_time + uint64_t(interval_ / runtime::time::ticks_per_second / 2);
    size_t n = 0;
    while (n < stopped_.size() && stopped_[n].stop_time <= limit) {
        // Only what the server was told of is ended: a run that came and went
        // while disconnected is never mentioned.
        const auto& entry = stopped_[n];
        if (engine_known_ && entry.begun)
            callback_->on_run_end(entry.app, unsigned(entry.pid), entry.run_id, entry.exit_code);
        if (entry.announced)
            callback_->on_component_stopped(entry.app, unsigned(entry.pid), entry.exit_code);
        ++n;
    }
    stopped_.erase(stopped_.begin(), stopped_.begin() + std::ptrdiff_t(n));
    if (!stopped_.empty())
        timer_.arm(interval_);
}

void component_store_t::suspend()
{
    timer_.cancel();
    suspended_ = true;
}

void component_store_t::resume()
{
    if (suspended_) {
        suspended_ = false;
        for (auto& entry : running_) {
            announce(entry);
            if (engine_known_)
                begin(entry);
        }
    }
    if (!stopped_.empty())
        timer_.arm(interval_);
}

void component_store_t::announce(entry_t& entry)
{
    entry.announced = true;
    callback_->on_component_started(entry.app, unsigned(entry.pid), entry.user);
}

void component_store_t::begin(entry_t& entry)
{
    entry.begun = true;
    callback_->on_run_begin(entry.app, unsigned(entry.pid), entry.run_id, entry.user, engine_version_,
                            engine_records_);
}

void component_store_t::begin_all()
{
    if (suspended_)
        return;
    for (auto& entry : running_)
        begin(entry);
}

void component_store_t::end_all()
{
    if (suspended_)
        return;
    for (auto& entry : running_)
        if (entry.begun) {
            entry.begun = false;
            callback_->on_run_end(entry.app, unsigned(entry.pid), entry.run_id, 0);
        }
}

void component_store_t::set_engine(uint32_t version, uint32_t records)
{
    const bool known = engine_known_;
    engine_version_ = version;
    engine_records_ = records;
    if (known)
        end_all();
    engine_known_ = true;
    begin_all();
}

void component_store_t::engine_lost()
{
    if (!engine_known_)
        return;
    engine_known_ = false;
    end_all();
}

bool component_store_t::find_run(zv::Application app, int32_t pid, std::string& run_id, std::string& user) const
{
    bool found = false;
    for (const auto* list : {&running_, &stopped_})
        for (const auto& entry : *list)
            if (entry.app == app && entry.pid == pid) {
                run_id = entry.run_id;
                user = entry.user;
                found = true;
            }
    return found;
}

}  // namespace qe::stat
