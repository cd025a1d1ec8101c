#pragma once
// The agent-state reporter: the station's standing toward its server (the
// State field `my_info`) and the last connection events, reported to the
// configuration daemon as MY_INFO_NOTIFICATION. Changes within one report
// delay are folded into one report, sent `report_delay` after the first.
//
// Owned by the service owner; io thread only. The connector is its only
// writer; the daemon link and the connector's first pass ask for reports.

#include "network/timers/steady.hpp"
#include "qe/proto/cache.pb.h"
#include "schemas/qeagent_appinfo.pb.h"

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class qe_inventory_t;

class qe_my_info_t : public std::enable_shared_from_this<qe_my_info_t> {
public:
    static constexpr std::chrono::milliseconds report_delay{250};
    static constexpr std::size_t log_capacity = 16;

    explicit qe_my_info_t(qe_inventory_t& owner);

    // Each stores the state with `server`, writes the cache file and schedules
    // a report.
    void set_connecting(const std::string& server);
    void set_pending(const std::string& server);
    void set_accepted(const std::string& server);

    // Each adds a connection-log record stamped with the wall clock.
    void log_connecting(const std::string& endpoint);
    void log_connected(const std::string& endpoint);
    void log_error(const std::string& endpoint, zv::QEError error);
    void log_paused(const std::string& endpoint, std::uint32_t delay_ms);
    // Keeps the 16 latest records, oldest first.
    void add_log(const zv::QELog& record);

    // Arms the report unless one is pending.
    void schedule_report();

    const boost::circular_buffer<zv::QELog>& connection_log() const { return log_; }

private:
    void set_state(qe::cache::MyInfo::MyInfoState state, const std::string& server);
    void on_report_timer(const boost::system::error_code& error);
    zv::QELog record(const std::string& endpoint) const;

    qe_inventory_t& owner_;
    network::timers::sh_steady timer_;
    bool pending_ = false;
    boost::circular_buffer<zv::QELog> log_;
};
