#pragma once
// What the core's own services take from the service owner: the discovery
// reply and the logon watcher. The owner implements each over its own members
// (owner_core_t of agent/core/owner_core.hpp) and hands it to the service;
// tests give fakes. Every call comes on the io thread.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>

#include "runtime/time/timestamp.hpp"

// What the discovery reply needs of the service owner.
class discovery_owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    // The enterprise configuration's `Discovery` text (network section, else
    // agent section, else empty).
    virtual std::string get_discovery() = 0;
    // The agent's own `discovery` setting.
    virtual bool discovery_enabled() = 0;
    // The connector's newbie identifier (made and stored when none is).
    virtual std::string get_newbie_id() = 0;

protected:
    ~discovery_owner_link_t() = default;
};

// What the logon watcher needs of the service owner and its connector.
class logon_watcher_owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    // The connector's USERLOGON report.
    virtual void send_user_logon(const std::string& user, std::int32_t pid, runtime::timestamp_t time,
                                 std::uint32_t kind, const std::string& host, bool logged_in) = 0;

protected:
    ~logon_watcher_owner_link_t() = default;
};
