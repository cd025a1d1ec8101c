#pragma once
// Stand-ins for the statistics and system-report services until their own
// module lands: the interfaces the core calls, subscribed where the real
// services subscribe, keeping only what they are given.
//
// All of them live on the io thread and are owned by the service owner.

#include "schemas/application.pb.h"
#include "schemas/incident.pb.h"
#include "schemas/support/threat_record.hpp"

#include <google/protobuf/repeated_field.h>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <vector>
#include <memory>
#include <string>

class qe_inventory_t;

namespace qe::stat {

// The statistics manager: counts the threats the configuration daemon
// reports and queues a report of each for the server.
class manager_t {
public:
    explicit manager_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    void connect_signals();

    std::size_t threats_seen() const { return threats_; }

private:
    qe_inventory_t& owner_;
    std::size_t threats_ = 0;
};

}  // namespace qe::stat

namespace qe::sysinfo {

// The system-report collector.
class collector_t {
public:
    explicit collector_t(qe_inventory_t& owner) : owner_(owner) {}

    void reconfigure(bool first);
    void connect_signals();

private:
    [[maybe_unused]] qe_inventory_t& owner_;
};

}  // namespace qe::sysinfo
