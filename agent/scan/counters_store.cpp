#include "agent/scan/counters_store.hpp"

#include "runtime/time/clocks.hpp"
#include "schemas/kv_appstat.pb.h"
#include "schemas/lumbra_appstat.pb.h"
#include "schemas/sarvel_appstat.pb.h"
#include "schemas/support/incident_texts.hpp"

#include <algorithm>
#include <utility>

namespace qe::stat {

namespace {

// Scan errors that only say a limit was reached.
bool is_limit_code(int code)
{
    return code == 26 || (code >= 30 && code <= 34) || code == 40;
}

template <class Errors>
uint64_t counted_errors(const Errors& errors)
{
    uint64_t n = 0;
    for (const auto& error : errors)
        if (!is_limit_code(int(error.code())))
            n += error.count();
    return n;
}

bool key_less(const counters_store_t::entry_t& a, zv::Application app, int32_t pid, bool ended)
{
    if (int32_t(a.app) != int32_t(app))
        return int32_t(a.app) < int32_t(app);
    if (a.pid != pid)
        return a.pid < pid;
    return a.ended < ended;
}

}  // namespace

void counters_t::reset()
{
    values_.fill(0);
    duration_ = 0;
    start_ns_ = runtime::uptime_ns();
}

void counters_t::close_period()
{
    const int64_t now = runtime::uptime_ns();
    duration_ = uint64_t(std::max<int64_t>(0, now - start_ns_) / 1000000000);
    start_ns_ = now;
}

void counters_t::merge(const counters_t& other)
{
    for (size_t i = 0; i < count; ++i)
        values_[i] += other.values_[i];
    duration_ += other.duration_;
}

uint64_t counters_t::largest() const { return *std::max_element(values_.begin(), values_.end()); }

std::string counters_t::text() const
{
    std::string out;
    for (uint64_t value : values_)
        out += std::to_string(value) + " ";
    return out + std::to_string(duration_);
}

bool is_reported_component(zv::Application app)
{
    switch (int(app)) {
    case 21: case 40: case 41: case 42: case 60: case 100: case 102: case 200: case 201: case 300: case 400:
        return true;
    default:
        return false;
    }
}

void count_scan_report::operator()(counters_t& counters, const zv::ScanReport& report) const
{
    for (const auto& virus : report.virus()) {
        switch (int(virus.type())) {
        case 1:
        case 4:
            ++counters[1];
            break;
        case 2:
            ++counters[2];
            break;
        case 3:
            ++counters[3];
            break;
        default:
            break;
        }
    }
    for (const auto& item : report.item())
        (*this)(counters, item);
}

counters_store_t::counters_store_t(callback_t* callback, boost::asio::io_context& io)
    : callback_(callback), timer_(io, "Stat counters store timer", [this] { on_timer(); })
{
}


void counters_store_t::begin(zv::Application app, int32_t pid, const std::string& run_id, const std::string& user)
{
    auto at = std::lower_bound(entries_.begin(), entries_.end(), 0,
                               [&](const entry_t& e, int) { return key_less(e, app, pid, false); });
    if (at != entries_.end() && at->app == app && at->pid == pid && !at->ended)
        return;
    entry_t entry;
    entry.app = app;
    entry.pid = pid;
    entry.run_id = run_id;
    entry.user = user;
    entries_.insert(at, std::move(entry));
}

void counters_store_t::end(zv::Application app, int32_t pid)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->app == app && it->pid == pid && !it->ended) {
            it->ended = true;
            // Ended entries of a key follow its open one.
            std::stable_sort(entries_.begin(), entries_.end(), [](const entry_t& a, const entry_t& b) {
                return key_less(a, b.app, b.pid, b.ended);
            });
            return;
        }
}

counters_t* counters_store_t::open_entry(zv::Application app, int32_t pid)
{
    for (auto& entry : entries_)
        if (entry.app == app && entry.pid == pid && !entry.ended)
            return &entry.counters;
    return nullptr;
}

void counters_store_t::on_app_stat(const zv::AppStat& stat)
{
    if (stat.HasExtension(zv::lumbra_stat))
        for (const auto& scan : stat.GetExtension(zv::lumbra_stat).scan())
            if (auto* counters = open_entry(scan.origin(), int32_t(scan.pid()))) {
                (*counters)[0] += scan.scanned_files() + scan.cache_hit_files();
                (*counters)[11] += scan.scanned_bytes();
                (*counters)[10] += counted_errors(scan.error());
            }
    if (stat.HasExtension(zv::sarvel_appstat))
        for (const auto& client : stat.GetExtension(zv::sarvel_appstat).client())
            if (auto* counters = open_entry(client.origin(), int32_t(client.origin_pid()))) {
                (*counters)[0] += client.scan().scanned_files();
                (*counters)[11] += client.scan().scanned_bytes();
                (*counters)[10] += counted_errors(client.scan().error());
            }
    if (stat.HasExtension(zv::kv_stat))
        if (auto* counters = open_entry(stat.app(), stat.pid()))
            (*counters)[10] += uint64_t(stat.GetExtension(zv::kv_stat).error_size());
}

namespace {

// One event of one threat: the threat by its detection, digests, owner, remote
// user and first object, the event by its place in the history and its fields.
std::string threat_event_key(const qe_threat_t& threat, size_t index)
{
    const auto& entry = threat.history[index];
    std::string key = std::to_string(threat.moment);
    for (const auto* digest : {&threat.sha1, &threat.sha256}) {
        key += '\0';
        if (*digest)
            key += **digest;
    }
    key += '\0' + (threat.owner_uid ? std::to_string(*threat.owner_uid) : std::string("-"));
    for (const auto* text : {&threat.owner_user, &threat.remote_user, &threat.remote_domain}) {
        key += '\0';
        if (*text)
            key += **text;
    }
    if (threat.remote_ip)
        key += '\0' + threat.remote_ip->to_string();
    const auto& first = threat.history.front();
    key += '\0' + (first.scanreport ? first.scanreport->object() : std::string());
    key += '\0' + std::to_string(index) + ' ' + std::to_string(entry.moment) + ' ' + std::to_string(int(entry.event)) +
           ' ' + std::to_string(int(entry.origin)) + ' ' + std::to_string(entry.origin_pid);
    return key;
}

}  // namespace

bool counters_store_t::first_count(std::string key)
{
    const auto [it, added] = counted_.insert(std::move(key));
    if (!added)
        return false;
    counted_order_.push_back(&*it);
    if (counted_order_.size() > counted_limit) {
        counted_.erase(counted_.find(*counted_order_.front()));
        counted_order_.pop_front();
    }
    return true;
}

void counters_store_t::on_threat(const qe_threat_t& threat)
{
    // Each notification carries the threat's whole history so far: an event
    // already counted is not counted again.
    for (size_t index = 0; index < threat.history.size(); ++index) {
        const auto& entry = threat.history[index];
        if (entry.error != zv::EC_OK || !first_count(threat_event_key(threat, index)))
            continue;
        auto* counters = open_entry(entry.origin, int32_t(entry.origin_pid));
        if (!counters)
            continue;
        switch (entry.event) {
        case zv::FileEvent::CURE:
            ++(*counters)[4];
            break;
        case zv::FileEvent::DELETE:
            ++(*counters)[5];
            break;
        case zv::FileEvent::QUARANTINE:
            ++(*counters)[7];
            break;
        default:
            break;
        }
        if (entry.scanreport)
            count_scan_report()(*counters, *entry.scanreport);
    }
}

void counters_store_t::on_incident(const zv::NetIncident& incident)
{
    const auto reports = zv::incident_scan_reports(incident);
    if (reports.empty())
        return;
    auto* counters = open_entry(incident.origin(), incident.origin_pid());
    if (!counters)
        return;
    (*counters)[8] += reports.size();
    for (const auto* report : reports)
        count_scan_report()(*counters, *report);
}

void counters_store_t::set_interval(int64_t ticks)
{
    interval_ = ticks;
    for (auto& entry : entries_)
        entry.counters.reset();
    timer_.arm(interval_);
}


void counters_store_t::on_timer()
{
    std::vector<entry_t> records;
    for (const auto& entry : entries_) {
        if (!is_reported_component(entry.app) || entry.counters.largest() == 0)
            continue;
        entry_t copy = entry;
        copy.counters.close_period();
        if (!records.empty() && records.back().app == entry.app && records.back().pid == entry.pid)
            records.back().counters.merge(copy.counters);
        else
            records.push_back(std::move(copy));
    }
    for (const auto& record : records)
        callback_->on_statistics(record.app, record.pid, record.run_id, record.user, record.counters);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const entry_t& e) { return e.ended; }),
                   entries_.end());
    for (auto& entry : entries_)
        entry.counters.reset();
    timer_.arm(interval_);
}

}  // namespace qe::stat
