#pragma once
// What the updater uses of its neighbours, under the names of the agent core:
// the server connector's senders and connected signal, the configuration
// daemon link's install request and update permission, the mesh manager's
// notice of installed updates, and the service owner's accessors. The
// service owner implements `owner_link_t` over its own members
// (owner_update_t of agent/core/owner_update.hpp); tests give fakes.
//
// Every call and every callback runs on the io thread.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proto/a2s/status_commands.hpp"
#include "schemas/install.pb.h"
#include "schemas/qeagent_config.pb.h"
#include "schemas/update.pb.h"

namespace qe::cache {
class manager_t;
}

namespace qe::update {

class downloader_t;

class server_link_t {
public:
    // Queues "ARQ_UPDATE" for `product`: the body is the revision, the offer
    // number and the mask characters; the answer's file pieces go to
    // `downloader`; `done` is called once, true when the command succeeded.
    virtual void send_update_download(const std::string& product, uint64_t revision, int offer,
                                      const std::vector<char>& mask, std::shared_ptr<downloader_t> downloader,
                                      std::function<void(bool)> done) = 0;
    // Queues the product states ("ANF_STATE" with `anf`) with the update
    // platform of the configuration in force.
    virtual void send_product_state(const std::vector<network::proto::a2s::commands::product_state_t>& states,
                                    bool anf) = 0;
    // `slot` runs each time a server connection has been established.
    virtual void connect_connected(std::function<void()> slot) = 0;

protected:
    ~server_link_t() = default;
};

class daemon_link_t {
public:
    // Sends INSTALL_UPDATES_REQUEST; `done` gets the answer's error code. A
    // newer request replaces a pending `done` without calling it.
    virtual void send_install_updates_request(const zv::InstallRequest& request,
                                              std::function<void(const boost::system::error_code&)> done) = 0;
    // `slot` runs for every UPDATE_NOTIFICATION.
    virtual void connect_update_permission(std::function<void(const zv::UpdateInfo&)> slot) = 0;

protected:
    ~daemon_link_t() = default;
};

class mesh_link_t {
public:
    virtual void on_updates_received() = 0;

protected:
    ~mesh_link_t() = default;
};

class owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    // The agent configuration in force (the effective settings' message).
    virtual const zv::QEAgentConfig& get_config() = 0;
    virtual qe::cache::manager_t& get_cache_manager() = 0;
    virtual server_link_t& get_server_connection() = 0;
    virtual daemon_link_t& get_configd_tie() = 0;
    virtual mesh_link_t& get_mesh_manager() = 0;

protected:
    ~owner_link_t() = default;
};

}  // namespace qe::update
