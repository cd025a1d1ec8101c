#pragma once
// The agent's answer to management servers that search the network: a
// discovery responder on the configured multicast groups whose reply is
// 0x00 0x01, the station's newbie identifier and the installation data.
// The responder answers only the datagram's source, within its access list
// and per-source rate.
//
// Made by `create` and owned by the service owner through a shared pointer;
// io thread only.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agent/core/core_links.hpp"
#include "network/discovery/server.hpp"
#include "network/spec/server_spec.hpp"
#include "network/udp/ip_buffer.hpp"

class qe_discovery_t : public std::enable_shared_from_this<qe_discovery_t> {
public:
    static std::shared_ptr<qe_discovery_t> create(discovery_owner_link_t& owner);
    explicit qe_discovery_t(discovery_owner_link_t& owner) : owner_(owner) {}
    qe_discovery_t(const qe_discovery_t&) = delete;
    qe_discovery_t& operator=(const qe_discovery_t&) = delete;

    // Starts, replaces or stops the responder; a failure is logged and keeps
    // the previous one.
    void configure();
    void set_installed(const std::vector<char>& data) { installed_ = data; }
    network::ip::sh_vbuffer make_reply();

    const std::string& responder_spec() const { return spec_text_; }
    const network::discovery::server* responder() const { return responder_.get(); }

private:
    discovery_owner_link_t& owner_;
    std::string spec_text_;
    network::dgram_spec spec_;
    std::shared_ptr<network::discovery::server> responder_;
    std::vector<char> installed_;
};
