#pragma once
// What the certificate manager takes from the rest of the agent. The service
// owner implements it over its own members (owner_conf_t of
// agent/core/owner_conf.hpp) and hands it to qe_cert_manager_t; tests give
// fakes. Every call comes on the io thread.

#include <boost/asio/io_context.hpp>

#include "runtime/crypto/gost-cert.hpp"

namespace zv {
class QEAgentConfig;
}

// What the manager needs of the service owner, its connector and its
// configuration-daemon link.
class cert_manager_owner_link_t {
public:
    virtual boost::asio::io_context& get_io_context() = 0;
    // The effective settings, read each time they are needed.
    virtual const zv::QEAgentConfig& settings() = 0;
    // GETCONFIG for a component (145: the enterprise network section).
    virtual void send_get_config(unsigned component) = 0;
    // SIGNCERT with the station's request.
    virtual void send_sign_certificate(const runtime::security::gost_cert_req_t& request) = 0;
    // RELOAD_REQUEST for APP_TALVID.
    virtual void send_reload_request() = 0;

protected:
    ~cert_manager_owner_link_t() = default;
};
