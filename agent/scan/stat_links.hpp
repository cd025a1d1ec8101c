#pragma once
// What the statistics manager uses of the rest of the agent, with the owner's
// member names: the connector's immediate reports, the persisted queue's
// records, the server's component codes, the discovery reply's installed
// list, the statistics interval and the mesh mode. The service owner
// implements them over its services (owner_stat_t, agent/core/owner_stat.hpp);
// tests implement them with recording fakes.
//
// Every call happens on the io thread.

#include "agent/base/queued_reports.hpp"
#include "agent/scan/installed_components.hpp"
#include "schemas/application.pb.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qe::stat {

// Commands the connector sends at once.
class server_link_t {
public:
    virtual void send_installed(const std::string& text) = 0;
    virtual void send_modules(const std::string& text) = 0;
    virtual void send_virus_bases(const std::string& text) = 0;
    virtual void send_base_status(const std::string& text) = 0;
    virtual void send_agent_status(const std::string& text) = 0;
    // CSTART; the connector adds the child type and the component code.
    virtual void send_c_start(uint32_t pid, zv::Application app, const std::string& user,
                              const std::string& extra) = 0;
    virtual void send_c_end(uint64_t pid) = 0;

protected:
    ~server_link_t() = default;
};

// Records that wait in the persisted outgoing queue.
class queue_link_t {
public:
    virtual void add_begin_cmd(const begin_report_t& report) = 0;
    virtual void add_end_cmd(const end_report_t& report) = 0;
    virtual void add_statistics_cmd(const statistics_report_t& report) = 0;
    virtual void add_virus_cmd(const virus_report_t& report) = 0;

protected:
    ~queue_link_t() = default;
};

class owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    virtual server_link_t& get_server_connection() = 0;
    virtual queue_link_t& get_msg_queue() = 0;
    // The server's code of a component in the base list; false without one.
    virtual bool base_code(zv::Application app, unsigned& code) = 0;
    // The codes that the installed-components report uses (the current list).
    virtual const component_codes_link_t& installed_codes() = 0;
    // The discovery reply's installed component codes.
    virtual void set_installed(const std::vector<uint8_t>& codes) = 0;
    // The enterprise configuration's statistics interval text.
    virtual std::string get_stat_interval() = 0;
    // Whether the mesh manager's current mode is MESH_SLAVE.
    virtual bool is_mesh_slave() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::stat
