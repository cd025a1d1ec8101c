#pragma once
// Per component run, what the scanning components did on its behalf: files
// and bytes scanned, viruses by kind, cures, deletions, quarantines, network
// incidents and scan errors. A periodic timer hands every set with something
// to report to the callback (the statistics manager), merging an ended run
// with its successor of the same component.
//
// Lives on the io thread.

#include "agent/scan/stat_timer.hpp"
#include "schemas/application.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/support/threat_record.hpp"

#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace qe::stat {

class counters_t {
public:
    static constexpr uint32_t count = 12;

    counters_t() { reset(); }

    // Twelve zeros, duration 0, a new period from now.
    void reset();
    // Duration = whole seconds of the period; the next period starts now.
    void close_period();
    void merge(const counters_t& other);
    uint64_t largest() const;
    // The twelve counters and the duration, separated by blanks.
    std::string text() const;

    uint64_t& operator[](size_t index) { return values_[index]; }
    uint64_t operator[](size_t index) const { return values_[index]; }
    uint64_t duration() const { return duration_; }

private:
    int64_t start_ns_ = 0;
    uint64_t duration_ = 0;
    std::array<uint64_t, count> values_{};
};

// Applications whose statistics go to the server.
bool is_reported_component(zv::Application app);

// Adds the viruses of `report` and its nested items to counters 1 to 3.
struct count_scan_report {
    void operator()(counters_t& counters, const zv::ScanReport& report) const;
};

class counters_store_t {
public:
    class callback_t {
    public:
        virtual void on_statistics(zv::Application app, int32_t pid, const std::string& run_id,
                                   const std::string& user, const counters_t& counters) = 0;

    protected:
        ~callback_t() = default;
    };

    struct entry_t {
        zv::Application app{};
        int32_t pid = 0;
        counters_t counters;
        std::string run_id;
        std::string user;
        bool ended = false;
    };

    counters_store_t(callback_t* callback, boost::asio::io_context& io);
    counters_store_t(const counters_store_t&) = delete;
    counters_store_t& operator=(const counters_store_t&) = delete;

    void begin(zv::Application app, int32_t pid, const std::string& run_id, const std::string& user);
    void end(zv::Application app, int32_t pid);
    void on_app_stat(const zv::AppStat& stat);
    // Counts each event of the threat's history once, however many
    // notifications repeat it.
    void on_threat(const qe_threat_t& threat);
    void on_incident(const zv::NetIncident& incident);
    // In ticks; resets every entry's counters and restarts the timer.
    void set_interval(int64_t ticks);

    const std::vector<entry_t>& entries() const { return entries_; }

private:
    counters_t* open_entry(zv::Application app, int32_t pid);
    void on_timer();
    // False for a threat event counted before; the newest `counted_limit`
    // events are remembered.
    bool first_count(std::string key);

    static constexpr size_t counted_limit = 65536;

    callback_t* callback_;
    std::unordered_set<std::string> counted_;
    // The keys of counted_ (its elements stay put as it grows), oldest first.
    std::deque<const std::string*> counted_order_;
    stat_timer_t timer_;
    std::vector<entry_t> entries_;
    int64_t interval_ = 0;
};

}  // namespace qe::stat
